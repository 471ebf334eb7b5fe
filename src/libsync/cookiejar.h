#pragma once

#include "nimbrasynclib.h"

#include <QDataStream>
#include <QNetworkCookie>
#include <QNetworkCookieJar>

namespace LNT {

/// The cookie store of an account's network access manager. It announces every
/// set of cookies it accepts and can keep its persistent cookies in a file between
/// runs (version 23 of the list form below; session cookies never reach the file).
class NIMBRASYNC_EXPORT CookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit CookieJar(QObject *parent = nullptr);

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

    /// Drops session cookies and cookies that have already expired.
    void clearSessionCookies();
    /// The persistent cookies that expire strictly after now (UTC), in their order.
    static QList<QNetworkCookie> removeExpired(const QList<QNetworkCookie> &cookies);

    /// Writes the persistent cookies to the file, readable by its owner only; the file
    /// is replaced only when the whole list could be written. False (with a warning)
    /// when it could not.
    bool save(const QString &fileName);
    /// Replaces the content of the jar by the unexpired cookies of the file; a file that
    /// is missing, unreadable or of another version leaves the jar empty.
    void restore(const QString &fileName);

    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;

signals:
    void newCookiesForUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url);
};

/// The list form of the cookie file: the version 23, the count, then each cookie's
/// full raw form as a byte array. Reading a list of another version gives no cookies.
NIMBRASYNC_EXPORT QDataStream &operator<<(QDataStream &stream, const QList<QNetworkCookie> &list);
NIMBRASYNC_EXPORT QDataStream &operator>>(QDataStream &stream, QList<QNetworkCookie> &list);

} // namespace LNT
