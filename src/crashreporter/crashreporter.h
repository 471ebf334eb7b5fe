#pragma once

#include "crashreportform.h"

#include <QDialog>
#include <QStringList>
#include <QUrl>

class QFile;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

/// The crash-report dialog: tells the user that the product crashed and, when
/// the user agrees, uploads the crash dump with the report fields and the
/// user's comment in one multipart POST, then shows the crash identifier the
/// server returns (or that sending failed).
///
/// Use: construct it with the endpoint and the program's argument list (the
/// dump's path is the second element), set logo, window title, text and report
/// fields, then show it. "Send this report" starts the upload; "Don't send"
/// (which reads "Close" once the answer is in) closes the dialog. A dump that
/// cannot be read is said at once, and then nothing can be sent; after a failed
/// sending the dialog says why, and "Send this report" may be pressed again.
class CrashReporter : public QDialog
{
    Q_OBJECT
public:
    CrashReporter(const QUrl &endpoint, const QStringList &arguments, QWidget *parent = nullptr);
    ~CrashReporter() override;

    /// Shown at most 55 x 55 (keeping its aspect ratio), and the window icon.
    void setLogo(const QPixmap &logo);
    /// Rich text telling the user what happened.
    void setText(const QString &text);
    /// A report field sent with the upload; setting a name again replaces its value.
    void setReportData(const QByteArray &name, const QByteArray &content);

    /// "Uploaded <sent> of <total> KB.", both in whole KiB.
    static QString progressText(qint64 bytesSent, qint64 bytesTotal);

signals:
    /// The outcome of one press of "Send this report" is shown: the server's answer,
    /// the failure and its reason, or a dump that could not be read (and was not sent).
    void reportSent();

private:
    void send();
    /// Opens the dump for reading; false, with the reason, when it cannot be read.
    bool openDump(QFile &dump, QString &reason) const;
    void showUnreadableDump(const QString &reason);
    void upload();
    void showUploadProgress(qint64 bytesSent, qint64 bytesTotal);
    void showAnswer();

    QUrl _endpoint;
    QString _dumpPath;
    LNT::CrashReportForm _form;

    QLabel *_logoLabel;
    QLabel *_textLabel;
    QPlainTextEdit *_commentEdit;
    QProgressBar *_progressBar;
    QLabel *_statusLabel;
    QPushButton *_sendButton;
    QPushButton *_closeButton;
    QNetworkAccessManager *_network;
    QNetworkReply *_reply = nullptr;
};
