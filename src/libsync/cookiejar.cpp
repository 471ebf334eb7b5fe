/*
 * Keeps cookies in memory through Qt's jar and moves them to and from a file. Saving drops session
 * and expired cookies and streams the rest through operator<<; restoring reads them back through
 * operator>> and filters again before replacing the jar's content. The two operators must stay
 * mirror images, and a change to their layout needs a new version number, or existing files would
 * be misread.
 */
#include "cookiejar.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

namespace LNT {

Q_LOGGING_CATEGORY(lcCookieJar, "sync.cookiejar", QtInfoMsg)

namespace {
const qint32 cookieFileVersion = 23;
}

QDataStream &operator<<(QDataStream &stream, const QList<QNetworkCookie> &list)
{
    stream << cookieFileVersion;
    stream << quint32(list.size());
    for (const QNetworkCookie &cookie : list)
        stream << cookie.toRawForm(QNetworkCookie::Full);
    return stream;
}

QDataStream &operator>>(QDataStream &stream, QList<QNetworkCookie> &list)
{
    list.clear();
    qint32 version = 0;
    stream >> version;
    if (version != cookieFileVersion)
        return stream;
    quint32 count = 0;
    stream >> count;
    for (quint32 i = 0; i < count; ++i) {
        QByteArray value;
        stream >> value;
        const QList<QNetworkCookie> parsed = QNetworkCookie::parseCookies(value);
        if (parsed.isEmpty() && !value.isEmpty())
            qCWarning(lcCookieJar) << "CookieJar: Unable to parse saved cookie:";
        list.append(parsed);
        // Bounds the loop by the data as well as by the count: with a count of 5 but two entries
        // in the stream, it ends after the second.
        if (stream.atEnd())
            break;
    }
    return stream;
}

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{
}

QList<QNetworkCookie> CookieJar::cookiesForUrl(const QUrl &url) const
{
    const QList<QNetworkCookie> cookies = QNetworkCookieJar::cookiesForUrl(url);
    QStringList names;
    for (const QNetworkCookie &cookie : cookies)
        names.append(QString::fromUtf8(cookie.name()));
    qCDebug(lcCookieJar) << url << "requests:" << names;
    return cookies;
}

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    if (QNetworkCookieJar::setCookiesFromUrl(cookieList, url)) {
        // The base jar returns true once at least one cookie was taken, so the emitted list may
        // also hold cookies it turned down.
        emit newCookiesForUrl(cookieList, url);
        return true;
    }
    return false;
}

void CookieJar::clearSessionCookies()
{
    setAllCookies(removeExpired(allCookies()));
}

QList<QNetworkCookie> CookieJar::removeExpired(const QList<QNetworkCookie> &cookies)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<QNetworkCookie> kept;
    for (const QNetworkCookie &cookie : cookies) {
        // Session cookies carry no expiration date, so they are ruled out before the dates are
        // compared.
        if (!cookie.isSessionCookie() && cookie.expirationDate().toUTC() > now)
            kept.append(cookie);
    }
    return kept;
}

bool CookieJar::save(const QString &fileName)
{
    qCDebug(lcCookieJar) << fileName;
    // The file holds login sessions: only its owner may read it, and a failed write
    // must not leave a half-written file in place of the previous one.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcCookieJar) << "Could not open cookie file for writing" << fileName << file.errorString();
        return false;
    }
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qCWarning(lcCookieJar) << "Could not restrict the cookie file's permissions" << fileName << file.errorString();
        file.cancelWriting();
        return false;
    }
    QDataStream stream(&file);
    stream << removeExpired(allCookies());
    // The order matters: after a stream error commit() is skipped, and the QSaveFile discards its
    // temporary file when destroyed.
    if (stream.status() != QDataStream::Ok || !file.commit()) {
        qCWarning(lcCookieJar) << "Could not write cookie file" << fileName << file.errorString();
        return false;
    }
    return true;
}

void CookieJar::restore(const QString &fileName)
{
    QFile file(fileName);
    QList<QNetworkCookie> list;
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream stream(&file);
        stream >> list;
    }
    // Filtered again because a cookie that was valid when saved may have expired since.
    setAllCookies(removeExpired(list));
}

} // namespace LNT
