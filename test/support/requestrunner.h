#pragma once

// Runs one generic request job of an account to its end and notes what it reported.
// Header only: it needs the sync library, which the test support library does not link.

#include "account.h"
#include "simplenetworkjob.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QPointer>
#include <QTest>

#include <functional>

namespace LNT {
namespace Test {

/// What the generic request job reported when it finished.
struct JobResult
{
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QString errorString;
    QString errorStringParsingBody;
    QByteArray requestId;
    QNetworkRequest request;
    qint64 elapsedMilliseconds = 0;
    int networkErrors = 0;
};

/// Runs one request through Account::sendRequest and waits for the job's end.
inline JobResult runRequest(const AccountPtr &account, const QByteArray &verb, const QUrl &url,
    const QNetworkRequest &request = QNetworkRequest(), QIODevice *body = nullptr, int timeoutMilliseconds = 15000,
    const std::function<void(SimpleNetworkJob *)> &prepare = {})
{
    JobResult result;
    QElapsedTimer elapsed;
    elapsed.start();
    auto job = new SimpleNetworkJob(account, verb, url, request, body);
    if (prepare)
        prepare(job);
    QObject::connect(job, &AbstractNetworkJob::networkError, job, [&result] { ++result.networkErrors; });
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&result, job, &elapsed](QNetworkReply *reply) {
        result.finished = true;
        result.elapsedMilliseconds = elapsed.elapsed();
        result.errorString = job->errorString();
        result.requestId = job->requestId();
        if (reply) {
            result.error = reply->error();
            result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            result.request = reply->request();
        }
        result.errorStringParsingBody = job->errorStringParsingBody(&result.body);
    });
    QPointer<SimpleNetworkJob> guard(job);
    job->start();
    (void)QTest::qWaitFor([&result] { return result.finished; }, timeoutMilliseconds);
    // The job deletes itself right after its signal; `finished` stays false otherwise.
    if (!QTest::qWaitFor([&guard] { return guard.isNull(); }, 1000)) {
        result.finished = false;
        delete guard.data(); // its slots point into this frame
    }
    return result;
}

} // namespace Test
} // namespace LNT
