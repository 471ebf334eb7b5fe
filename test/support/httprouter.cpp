/*
 * Appends routes to one list and walks it backwards for each request, so the first match found
 * decides and its handler builds the answer.
 */
#include "httprouter.h"

namespace LNT {
namespace Test {

HttpRouter::HttpRouter()
{
    // Installs the 404 fallback, since calling an empty std::function in route() would throw.
    clear();
}

void HttpRouter::on(const QByteArray &verb, const QString &path, Handler handler)
{
    _routes.append({ verb, path, false, std::move(handler) });
}

void HttpRouter::onPrefix(const QByteArray &verb, const QString &prefix, Handler handler)
{
    _routes.append({ verb, prefix, true, std::move(handler) });
}

void HttpRouter::on(const QByteArray &verb, const QString &path, const HttpResponse &response)
{
    // The lambda owns a copy of the response, but all answers made from it share one bodyFile.
    on(verb, path, [response](const HttpRequest &) { return response; });
}

void HttpRouter::setFallback(Handler handler)
{
    _fallback = std::move(handler);
}

void HttpRouter::clear()
{
    _routes.clear();
    _fallback = [](const HttpRequest &) { return HttpResponse::withStatus(404); };
}

HttpResponse HttpRouter::route(const HttpRequest &request) const
{
    const QString path = request.path();
    for (auto it = _routes.crbegin(); it != _routes.crend(); ++it) {
        if (it->verb != "*" && it->verb != request.verb)
            continue;
        // Prefixes compare as plain text, not by path segment: "/a" also takes "/ab".
        const bool matches = it->isPrefix ? path.startsWith(it->path) : path == it->path;
        if (matches)
            return it->handler(request);
    }
    return _fallback(request);
}

} // namespace Test
} // namespace LNT
