/*
 * Performs one PUT from a device the job owns and tells the creator when it is over, without
 * judging the status itself. The reply reads from that device while it is sending, which dictates
 * the order of deletion in the destructor.
 */
#include "putfilejob.h"

#include "account.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace LNT {

Q_LOGGING_CATEGORY(lcPutJob, "sync.networkjob.put", QtInfoMsg)

PUTFileJob::PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device.release())
    , _headers(headers)
    , _chunk(chunk)
{
    _device->setParent(this);
}

// The path stays empty here: startRequest() uses _url when it is valid and builds a URL from the
// path only otherwise.
PUTFileJob::PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _device(device.release())
    , _headers(headers)
    , _url(url)
    , _chunk(chunk)
{
    _device->setParent(this);
}

PUTFileJob::~PUTFileJob()
{
    // The reply reads from the device until it is gone.
    setReply(nullptr);
    // The guarded pointer is null if the device went with the reply, and deleting null does
    // nothing.
    delete _device.data();
}

void PUTFileJob::startRequest()
{
    QNetworkRequest request;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    request.setPriority(QNetworkRequest::LowPriority);

    QNetworkReply *newReply = sendRequest("PUT", _url.isValid() ? _url : makeDavUrl(path()), request, _device);
    // An error this early is only logged; the connections, the timer and the base class's start
    // still follow.
    if (newReply->error() != QNetworkReply::NoError)
        qCWarning(lcPutJob) << " Network error: " << newReply->errorString();

    connect(newReply, &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity,
        Qt::UniqueConnection);
    _requestTimer.start();
    AbstractNetworkJob::startRequest();
}

// The signal is emitted before the return, while the creator's slot can still read the reply. The
// device is already closed by then.
bool PUTFileJob::finished()
{
    if (_device)
        _device->close();
    qCInfo(lcPutJob) << "PUT of" << reply()->request().url().toString() << "FINISHED WITH STATUS" << replyStatusString()
                     << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                     << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    emit finishedSignal();
    return true;
}

} // namespace LNT
