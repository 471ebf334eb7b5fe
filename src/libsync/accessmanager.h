#pragma once

#include "nimbrasynclib.h"

#include <QNetworkAccessManager>
#include <QUrl>

namespace LNT {

/// The network access manager of every account. It decorates each outgoing request
/// with what the server expects (user agent, "Accept", the PROPFIND content type, a
/// fresh "X-Request-ID", the HTTP/2 switch), turns a hand-set cookie header into a
/// cookie of its jar, and leaves redirects to the request jobs.
///
/// Once the account's origin is set, credentials and the account's cookies go to
/// that origin (scheme, host and port) only: a request elsewhere leaves without
/// "Authorization" and without cookies from the jar, and brings none back into it.
class NIMBRASYNC_EXPORT AccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit AccessManager(QObject *parent = nullptr);

    /// Stores the cookie of a raw "cookie" header for the URL: the name is what
    /// comes before the first "=", the value all the rest.
    void setRawCookie(const QByteArray &header, const QUrl &url);

    /// The origin of the account's server; an empty URL lifts the restriction.
    void setAccountOrigin(const QUrl &url);
    QUrl accountOrigin() const { return _accountOrigin; }
    /// True when no origin is set or the URL has the same scheme, host and port.
    bool isAccountOrigin(const QUrl &url) const;

    static bool isSameOrigin(const QUrl &first, const QUrl &second);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

private:
    QUrl _accountOrigin;
};

} // namespace LNT
