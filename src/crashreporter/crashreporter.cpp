#include "crashreporter.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>
#include <optional>
#include <utility>

namespace {

const QSize logoSize(55, 55);
/// Texts from outside (the crash identifier) are shortened to this many characters,
/// so that an absurd one cannot push the dialog's buttons off the screen.
constexpr qsizetype longestShownText = 64;

/// The crash identifier of an answer that starts with "CrashID=" (in any case):
/// its first line's text between the first "=" and the next one, or the line's end.
std::optional<QByteArray> crashIdentifier(const QByteArray &answer)
{
    static const QByteArray marker = QByteArrayLiteral("crashid=");
    if (answer.left(marker.size()).toLower() != marker)
        return std::nullopt;
    const qsizetype lineEnd = answer.indexOf('\n');
    QByteArray firstLine = lineEnd < 0 ? answer : answer.left(lineEnd);
    if (firstLine.endsWith('\r'))
        firstLine.chop(1);
    return firstLine.split('=').value(1);
}

/// `text` cut to `length` characters by an ellipsis in its middle, which keeps
/// both ends of an identifier.
QString elidedInTheMiddle(const QString &text, qsizetype length)
{
    if (text.size() <= length)
        return text;
    qsizetype head = (length - 1) / 2;
    qsizetype tailStart = text.size() - (length - 1 - head);
    // Never split a character that takes two UTF-16 units.
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (text.at(tailStart).isLowSurrogate())
        ++tailStart;
    return text.left(head) + QChar(0x2026) + text.mid(tailStart);
}

/// Why an answer brought no crash identifier, for the line after "Failed to send crash info.".
QString failureReason(const QNetworkReply &reply)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply.error() == QNetworkReply::NoError)
        return CrashReporter::tr("The server's answer (HTTP status %1) holds no crash identifier.").arg(status);
    if (status >= 400) {
        const QString phrase = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return phrase.isEmpty() ? CrashReporter::tr("The server answered with HTTP status %1.").arg(status)
                                : CrashReporter::tr("The server answered with HTTP status %1 (%2).").arg(status).arg(phrase);
    }
    return CrashReporter::tr("Network error: %1.").arg(reply.errorString());
}

} // namespace

CrashReporter::CrashReporter(const QUrl &endpoint, const QStringList &arguments, QWidget *parent)
    : QDialog(parent)
    , _endpoint(endpoint)
    , _dumpPath(arguments.value(1))
    , _logoLabel(new QLabel(this))
    , _textLabel(new QLabel(this))
    , _commentEdit(new QPlainTextEdit(this))
    , _progressBar(new QProgressBar(this))
    , _statusLabel(new QLabel(this))
    , _sendButton(new QPushButton(tr("Send this report"), this))
    , _closeButton(new QPushButton(tr("Don't send"), this))
    , _network(new QNetworkAccessManager(this))
{
    _logoLabel->setObjectName(QStringLiteral("logo"));
    _logoLabel->setFixedSize(logoSize);
    _logoLabel->setAlignment(Qt::AlignCenter);
    _textLabel->setObjectName(QStringLiteral("text"));
    _textLabel->setWordWrap(true);
    _textLabel->setTextFormat(Qt::RichText);
    _commentEdit->setObjectName(QStringLiteral("comment"));
    _commentEdit->setPlaceholderText(tr("What were you doing when the crash happened? (optional)"));
    _progressBar->setObjectName(QStringLiteral("progress"));
    _progressBar->setValue(0);
    _statusLabel->setObjectName(QStringLiteral("status"));
    _statusLabel->setWordWrap(true);
    _statusLabel->setTextFormat(Qt::RichText);
    // The status may quote what the dialog does not control (a path, the server's
    // words); whatever it says, it must not widen the dialog past the screen.
    QSizePolicy statusPolicy = _statusLabel->sizePolicy();
    statusPolicy.setHorizontalPolicy(QSizePolicy::Ignored);
    _statusLabel->setSizePolicy(statusPolicy);
    _sendButton->setObjectName(QStringLiteral("send"));
    _sendButton->setDefault(true);
    _closeButton->setObjectName(QStringLiteral("close"));

    auto *header = new QHBoxLayout;
    header->addWidget(_logoLabel, 0, Qt::AlignTop);
    header->addWidget(_textLabel, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_closeButton);
    buttons->addWidget(_sendButton);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(_commentEdit, 1);
    layout->addWidget(_progressBar);
    layout->addWidget(_statusLabel);
    layout->addLayout(buttons);
    resize(480, 320);

    connect(_sendButton, &QPushButton::clicked, this, &CrashReporter::send);
    connect(_closeButton, &QPushButton::clicked, this, &CrashReporter::reject);

    // Said at once: a report without its dump is of no use, so none is sent.
    QFile dump;
    QString reason;
    if (!openDump(dump, reason))
        showUnreadableDump(reason);
}

CrashReporter::~CrashReporter() = default;

void CrashReporter::setLogo(const QPixmap &logo)
{
    _logoLabel->setPixmap(logo.scaled(logoSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    setWindowIcon(QIcon(logo));
}

void CrashReporter::setText(const QString &text)
{
    _textLabel->setText(text);
}

void CrashReporter::setReportData(const QByteArray &name, const QByteArray &content)
{
    _form.setField(name, content);
}

QString CrashReporter::progressText(qint64 bytesSent, qint64 bytesTotal)
{
    return tr("Uploaded %L1 of %L2 KB.").arg(bytesSent / 1024).arg(bytesTotal / 1024);
}

void CrashReporter::send()
{
    _commentEdit->setEnabled(false);
    _sendButton->setEnabled(false);
    _form.setField(QByteArrayLiteral("Comments"), _commentEdit->toPlainText().toUtf8());
    QTimer::singleShot(0, this, &CrashReporter::upload);
}

bool CrashReporter::openDump(QFile &dump, QString &reason) const
{
    if (QFileInfo(_dumpPath).isDir()) {
        reason = tr("it is a folder");
        return false;
    }
    dump.setFileName(_dumpPath);
    if (!dump.open(QIODevice::ReadOnly)) {
        reason = dump.errorString();
        return false;
    }
    return true;
}

void CrashReporter::showUnreadableDump(const QString &reason)
{
    _statusLabel->setText(tr("The crash dump %1 cannot be read (%2), so there is no report to send.")
                              .arg(_dumpPath.toHtmlEscaped(), reason.toHtmlEscaped()));
    _commentEdit->setEnabled(false);
    _sendButton->setEnabled(false);
}

void CrashReporter::upload()
{
    // Read again at each sending: the dump may have gone since the dialog opened.
    QFile dumpFile;
    QString reason;
    bool isRead = openDump(dumpFile, reason);
    const QByteArray dump = isRead ? dumpFile.readAll() : QByteArray();
    if (isRead && dumpFile.error() != QFileDevice::NoError) {
        isRead = false;
        reason = dumpFile.errorString();
    }
    if (!isRead) {
        showUnreadableDump(reason);
        emit reportSent();
        return;
    }
    _form.setFileField(QByteArrayLiteral("upload_file_minidump"), dump, QFileInfo(_dumpPath).fileName().toUtf8(),
        QByteArrayLiteral("application/octet-stream"));

    _statusLabel->clear();
    _progressBar->setValue(_progressBar->minimum());
    QNetworkRequest request(_endpoint);
    request.setRawHeader(QByteArrayLiteral("Content-Type"), LNT::CrashReportForm::contentType());
    _reply = _network->post(request, _form.body());
    connect(_reply, &QNetworkReply::uploadProgress, this, &CrashReporter::showUploadProgress);
    connect(_reply, &QNetworkReply::finished, this, &CrashReporter::showAnswer);
}

void CrashReporter::showUploadProgress(qint64 bytesSent, qint64 bytesTotal)
{
    if (bytesTotal <= 0)
        return;
    _statusLabel->setText(progressText(bytesSent, bytesTotal));
    // The bar counts in int: a dump beyond 2 GiB is shown in coarser steps.
    const qint64 step = bytesTotal / std::numeric_limits<int>::max() + 1;
    _progressBar->setRange(0, int(bytesTotal / step));
    _progressBar->setValue(int(bytesSent / step));
}

void CrashReporter::showAnswer()
{
    QNetworkReply *reply = std::exchange(_reply, nullptr);
    reply->deleteLater();

    _progressBar->setValue(_progressBar->maximum());
    _closeButton->setText(tr("Close"));

    const QByteArray answer = reply->readAll();
    qDebug() << "RESPONSE:" << answer;
    const auto identifier = reply->error() == QNetworkReply::NoError ? crashIdentifier(answer) : std::nullopt;
    if (identifier) {
        // The identifier comes from the server: shown as plain text inside the rich text.
        _statusLabel->setText(tr("Sent! <b>Many thanks</b>. Please refer to crash identifier <b>%1</b> in bug reports.")
                                  .arg(elidedInTheMiddle(QString::fromUtf8(*identifier), longestShownText).toHtmlEscaped()));
    } else {
        _statusLabel->setText(tr("Failed to send crash info.") + QLatin1Char(' ') + failureReason(*reply).toHtmlEscaped());
        qDebug() << "Error:" << reply->error() << reply->errorString();
        // No crash identifier came back: the user may send the report again.
        _commentEdit->setEnabled(true);
        _sendButton->setEnabled(true);
    }
    emit reportSent();
}
