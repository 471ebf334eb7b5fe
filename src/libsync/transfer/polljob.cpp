/*
 * Each poll is one GET, and finished() sorts its answer: ask again, end with the pending record
 * kept, or end with it removed. To ask again it sets a timer on start() and returns false;
 * otherwise it fills the shared item, emits finishedSignal() and returns true. The item must be
 * filled before the signal, since its receivers read the outcome from there.
 */
#include "polljob.h"

#include "account.h"
#include "networkerrorstatus.h"
#include "parseetag.h"
#include "syncjournaldb.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

namespace LNT {

Q_LOGGING_CATEGORY(lcPollJob, "sync.networkjob.poll", QtInfoMsg)

int PollJob::defaultRetryDelay = 8000;
int PollJob::defaultStillRunningDelay = 5000;

PollJob::PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _localPath(localPath)
    , _item(item)
{
}

void PollJob::startRequest()
{
    setTimeout(120 * 1000);
    // The poll path is relative to the server's host, not to the WebDAV root.
    const QUrl accountUrl = account()->url();
    // Scheme and authority, port included, come from the account, while the account's own path is
    // dropped. A path of jobs/7 is joined as /jobs/7, and /jobs/7 is joined as it stands.
    const QString text = accountUrl.scheme() + QStringLiteral("://") + accountUrl.authority()
        + (path().startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + path();
    QNetworkReply *newReply = sendRequest("GET", QUrl::fromUserInput(text));
    // Arriving data resets the timeout, so the 120 seconds limit silence, not the length of a slow
    // answer.
    connect(newReply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout, Qt::UniqueConnection);
    AbstractNetworkJob::startRequest();
}

void PollJob::removePollRecord()
{
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    // An empty URL removes the record.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));
}

bool PollJob::finished()
{
    QNetworkReply *reply = this->reply();
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError) {
        // Without an HTTP answer, as after a dropped connection, the attribute is missing and this
        // is 0, which counts as below 400 further down.
        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _item->_httpErrorCode = static_cast<qint16>(httpStatus);
        _item->_requestId = requestId();
        _item->_status = itemStatusForNetworkError(error, httpStatus);
        _item->_errorString = errorString();

        if (_item->_status != SyncFileItem::FatalError && httpStatus < 400) {
            ++_consecutiveFailures;
            // Nine failures in a row each schedule another poll; the tenth makes this 10 < 10 and
            // gives up. With the default delay that is 72 seconds of waiting, plus the requests
            // themselves.
            if (_consecutiveFailures < maximumConsecutiveFailures) {
                QTimer::singleShot(_retryDelay, this, &PollJob::start);
                return false;
            }
            // The record stays: the next run's replay asks again.
            qCWarning(lcPollJob) << "Giving up polling" << path() << "after" << _consecutiveFailures
                                 << "failures in a row:" << _item->_errorString;
            emit finishedSignal();
            return true;
        }
        // A 404 or 500 is final and drops the record. A 503 or a fatal error also ends this job,
        // but keeps the record.
        if (_item->_status != SyncFileItem::FatalError && httpStatus != 503)
            removePollRecord();
        emit finishedSignal();
        return true;
    }
    _consecutiveFailures = 0;

    const QByteArray body = reply->readAll().trimmed();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QJsonObject status = document.object();
    qCInfo(lcPollJob) << ">" << body << "<" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << status
                      << parseError.errorString();
    // An array would give an empty object and pass for an answer without a status, which removes
    // the record below; hence the separate isObject() test.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // Like an unreadable answer, one that is not an object tells nothing: the
        // record stays, so that the next run asks again.
        _item->_errorString = parseError.error != QJsonParseError::NoError
            ? tr("Invalid JSON reply from the poll URL")
            : tr("Invalid JSON reply from the poll URL: the answer is not a JSON object");
        _item->_status = SyncFileItem::NormalError;
        emit finishedSignal();
        return true;
    }

    const QString state = status.value(QStringLiteral("status")).toString();
    // These polls don't count towards maximumConsecutiveFailures.
    if (state == QLatin1String("init") || state == QLatin1String("started")) {
        QTimer::singleShot(_stillRunningDelay, this, &PollJob::start);
        return false;
    }

    _item->_responseTimestamp = responseTimestamp();
    // This code comes from the JSON body, not from the HTTP status line; it is 0 when the field is
    // missing.
    _item->_httpErrorCode = static_cast<qint16>(status.value(QStringLiteral("errorCode")).toInt());
    if (state == QLatin1String("finished")) {
        _item->_status = SyncFileItem::Success;
        _item->_fileId = status.value(QStringLiteral("fileId")).toString().toUtf8();
        const QByteArray etag = status.value(QStringLiteral("ETag")).toString().toUtf8();
        _item->_etag = parseEtag(etag.constData());
    } else {
        // The request itself succeeded, so there is no network error to pass on; a generic content
        // error goes in with the body's code.
        _item->_status = itemStatusForNetworkError(QNetworkReply::UnknownContentError, _item->_httpErrorCode);
        _item->_errorString = status.value(QStringLiteral("errorMessage")).toString();
        // An item never fails without a word: say what the answer lacked.
        if (_item->_errorString.isEmpty() && state.isEmpty())
            _item->_errorString = tr("The poll reply has no status");
        else if (_item->_errorString.isEmpty())
            _item->_errorString = tr("The server reported the status \"%1\" without an error message").arg(state);
    }
    removePollRecord();
    emit finishedSignal();
    return true;
}

} // namespace LNT
