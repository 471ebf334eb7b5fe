/*
 * Sends one GET with the OCS headers and reports the answer in a single signal. startRequest adds
 * the format item to the caller's query; finished reads the body once, takes the OCS status code
 * from its text and parses the same bytes as JSON. The two results are independent, so one can be
 * there without the other.
 */
#include "jsonapijob.h"

#include "account.h"
#include "utility.h"

#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>

namespace LNT {

Q_LOGGING_CATEGORY(lcJsonApiJob, "sync.networkjob.jsonapi", QtInfoMsg)

namespace {
// The OCS status code of an answer body; 0 when there is none.
int ocsStatusCode(const QString &body)
{
    // Some servers answer in XML whatever the format item asks for.
    static const QRegularExpression xmlStatus(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
    // Searches the raw text rather than the parsed document: "statuscode":100, gives 100, from the
    // first place in the body that fits.
    static const QRegularExpression jsonStatus(QStringLiteral("\"statuscode\":(\\d+),"));
    const bool isXml = body.contains(QLatin1String("<?xml version=\"1.0\"?>"));
    const QRegularExpressionMatch match = (isXml ? xmlStatus : jsonStatus).match(body);
    if (!match.hasMatch())
        return 0;
    // A number too large for an int counts as no status code.
    return match.captured(1).toInt(nullptr, 10);
}
} // namespace

JsonApiJob::JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void JsonApiJob::addQueryParams(const QUrlQuery &params)
{
    _additionalParams = params;
}

void JsonApiJob::startRequest()
{
    QNetworkRequest request;
    request.setRawHeader("Prefer", "return-minimal");
    request.setRawHeader("OCS-APIREQUEST", "true");
    // Works on a copy, so the stored parameters stay as the caller gave them and a repeated start
    // does not add the format item twice.
    QUrlQuery query = _additionalParams;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    sendRequest("GET", Utility::concatUrlPath(account()->url(), path(), query), request);
    AbstractNetworkJob::startRequest();
}

bool JsonApiJob::finished()
{
    logFinished(lcJsonApiJob, "JsonApiJob");

    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString()
                                << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The body is not looked at here, so even an error answer that carries an OCS status code
        // reports 0.
        emit jsonReceived(QJsonDocument(), 0);
        return true;
    }

    const QByteArray body = reply()->readAll();
    const int statusCode = ocsStatusCode(QString::fromUtf8(body));

    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || json.isNull())
        qCWarning(lcJsonApiJob) << "invalid JSON!" << body << error.errorString();

    // The status code is passed on without being judged: a document whose code reports a failure
    // is delivered like any other.
    emit jsonReceived(json, statusCode);
    return true;
}

} // namespace LNT
