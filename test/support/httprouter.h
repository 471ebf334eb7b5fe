#pragma once

#include "httpmessage.h"

#include <functional>

namespace LNT {
namespace Test {

/// Chooses the answer of the test server from the request's verb and path.
/// Routes added later take precedence, so a test can override a default route;
/// a request no route takes gets the fallback answer (404 unless set otherwise).
class HttpRouter
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    HttpRouter();

    /// Answers requests whose decoded path is exactly `path`; verb "*" takes any verb.
    void on(const QByteArray &verb, const QString &path, Handler handler);
    /// Answers requests whose decoded path starts with `prefix`.
    void onPrefix(const QByteArray &verb, const QString &prefix, Handler handler);
    /// Same answer for every matching request.
    void on(const QByteArray &verb, const QString &path, const HttpResponse &response);
    void setFallback(Handler handler);
    void clear();

    HttpResponse route(const HttpRequest &request) const;

private:
    struct Route
    {
        QByteArray verb;
        QString path;
        bool isPrefix;
        Handler handler;
    };
    QList<Route> _routes;
    Handler _fallback;
};

} // namespace Test
} // namespace LNT
