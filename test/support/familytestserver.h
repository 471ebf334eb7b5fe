#pragma once

#include "davserver.h"
#include "remotetree.h"
#include "testserver.h"

#include <QTemporaryDir>

namespace LNT {
namespace Test {

/// A family-dialect server ready for a test: the tree's storage in a temporary
/// folder, the HTTP server and the WebDAV layer. Configure `tree` and `dav`, then
/// start(); the members stay usable for assertions while the test runs.
class FamilyTestServer
{
    QTemporaryDir _storage; // first: the tree stores below it

public:
    FamilyTestServer()
        : tree(_storage.path())
        , dav(&http, &tree)
    {
    }

    bool start() { return _storage.isValid() && http.start(); }
    /// "Basic" authorization header value for the configured user.
    QByteArray authorization() const
    {
        return "Basic " + (dav.user() + QLatin1Char(':') + dav.password()).toUtf8().toBase64();
    }

    TestServer http;
    RemoteTree tree;
    DavServer dav;
};

} // namespace Test
} // namespace LNT
