/*
 * Checks what CookieJar writes to its file, what it reads back from whole and damaged files, and
 * when it announces new cookies. makeCookie builds the cookies, listForm builds the file content
 * byte for byte without help from the jar, and names reduces a jar to a sorted list for comparing.
 * The tests that touch the disk share one temporary folder but use file names of their own, so
 * they do not depend on their order.
 */
#include "cookiejar.h"

#include <QBuffer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace LNT;

namespace {
// The host equals the domain that makeCookie sets. Cookies handed over without a domain take
// theirs from this address.
const QUrl serverUrl(QStringLiteral("https://cloud.example.org/remote.php/webdav/"));

// A null expiry makes a session cookie, since QNetworkCookie tells the two kinds apart by whether
// a date is set.
QNetworkCookie makeCookie(const QByteArray &name, const QDateTime &expiry)
{
    QNetworkCookie cookie(name, "value-" + name);
    cookie.setDomain(QStringLiteral("cloud.example.org"));
    cookie.setPath(QStringLiteral("/"));
    cookie.setExpirationDate(expiry);
    return cookie;
}

// Version and count are given apart from the entries, so that a row can describe a file whose
// header does not match its content.
QByteArray listForm(qint32 version, quint32 count, const QList<QByteArray> &entries)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The parameter types fix the layout: 4 bytes of version and 4 bytes of count, followed by the
    // entries, each with its length in front. Another integer width would change the file.
    stream << version << count;
    for (const QByteArray &entry : entries)
        stream << entry;
    return data;
}

QStringList names(const QList<QNetworkCookie> &cookies)
{
    QStringList result;
    for (const QNetworkCookie &cookie : cookies)
        result.append(QString::fromLatin1(cookie.name()));
    // Sorting keeps the comparisons independent of the order in which the jar holds its cookies.
    result.sort();
    return result;
}
} // namespace

class TestCookieJar : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void saveKeepsOnlyUnexpiredPersistentCookies()
    {
        const QDateTime later = QDateTime::currentDateTimeUtc().addDays(3);
        CookieJar jar;
        // One cookie for each case: three days left, no date at all, and ten seconds past its
        // date. Only the first may reach the file.
        jar.setAllCookies({ makeCookie("persistent", later), makeCookie("session", QDateTime()),
            makeCookie("expired", QDateTime::currentDateTimeUtc().addSecs(-10)) });
        const QString path = _dir.filePath(QStringLiteral("cookies.db"));
        QVERIFY(jar.save(path));

        // Only the owner may read the login session.
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
        // The mask drops the file type bits that st_mode also holds and leaves the permissions.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));

        CookieJar restored;
        // This cookie is still valid, so its absence afterwards shows that restore replaces the
        // content of the jar and does not add to it.
        restored.setAllCookies({ makeCookie("stale", later) });
        restored.restore(path);
        QCOMPARE(names(restored.allCookies()), QStringList({ QStringLiteral("persistent") }));
        const QNetworkCookie cookie = restored.allCookies().first();
        QCOMPARE(cookie.value(), QByteArray("value-persistent"));
        QCOMPARE(cookie.domain(), QStringLiteral("cloud.example.org"));
        // The text form of a cookie has no milliseconds, so the dates are compared in whole
        // seconds.
        QCOMPARE(cookie.expirationDate().toSecsSinceEpoch(), later.toSecsSinceEpoch());
    }

    void emptyJarWritesVersionAndCount()
    {
        CookieJar jar;
        const QString path = _dir.filePath(QStringLiteral("empty.db"));
        QVERIFY(jar.save(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // An empty jar still writes a file, namely the 8 bytes of the header.
        QCOMPARE(file.readAll(), listForm(23, 0, {}));
    }

    void saveReportsFailure()
    {
        CookieJar jar;
        // The folder does not exist, and save has to report that, not create it.
        QVERIFY(!jar.save(_dir.filePath(QStringLiteral("missing-folder/cookies.db"))));
        // A folder in the file's place cannot be replaced.
        QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("occupied.db")));
        QVERIFY(!jar.save(_dir.filePath(QStringLiteral("occupied.db"))));
    }

    void restoreReadsDamagedFiles_data()
    {
        // The raw form carries domain, path and date as well. The date lies a day ahead, so a
        // cookie missing after restore is not missing because it expired.
        const QByteArray first = makeCookie("first", QDateTime::currentDateTimeUtc().addDays(1)).toRawForm();
        const QByteArray second = makeCookie("second", QDateTime::currentDateTimeUtc().addDays(1)).toRawForm();
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("whole") << listForm(23, 2, { first, second }) << QStringList({ "first", "second" });
        // Reading ends where the data ends; the count of 5 does not cost the two cookies that are
        // there.
        QTest::newRow("count promises more") << listForm(23, 5, { first, second }) << QStringList({ "first", "second" });
        // The last 10 bytes belong to the second entry, so the first one is still complete and is
        // kept.
        QTest::newRow("cut inside an entry") << listForm(23, 2, { first, second }).chopped(10) << QStringList({ "first" });
        // 6 of the 8 header bytes are left, which cuts the count in half.
        QTest::newRow("cut inside the header") << listForm(23, 2, {}).left(6) << QStringList();
        // The entries are readable, but another version number means that none of them is taken.
        QTest::newRow("other version") << listForm(22, 2, { first, second }) << QStringList();
        QTest::newRow("empty file") << QByteArray() << QStringList();
        QTest::newRow("unparsable entry skipped") << listForm(23, 2, { QByteArray("=;="), second }) << QStringList({ "second" });
        // Cookies in raw form may be joined by line breaks, so one entry can yield two cookies
        // although the count is 1.
        QTest::newRow("several cookies in one entry") << listForm(23, 1, { first + '\n' + second }) << QStringList({ "first", "second" });
    }
    void restoreReadsDamagedFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expected);
        const QString path = _dir.filePath(QStringLiteral("damaged.db"));
        QFile file(path);
        // The rows share this file name, so the content of the row before has to be cut off.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();

        CookieJar jar;
        // The old cookie must be gone in each row, also where nothing could be read from the file.
        jar.setAllCookies({ makeCookie("old", QDateTime::currentDateTimeUtc().addDays(1)) });
        jar.restore(path);
        QCOMPARE(names(jar.allCookies()), expected);
    }

    void restoreOfMissingFileEmptiesJar()
    {
        CookieJar jar;
        jar.setAllCookies({ makeCookie("old", QDateTime::currentDateTimeUtc().addDays(1)) });
        jar.restore(_dir.filePath(QStringLiteral("does-not-exist.db")));
        QVERIFY(jar.allCookies().isEmpty());
    }

    void clearSessionCookies()
    {
        CookieJar jar;
        jar.setAllCookies({ makeCookie("session", QDateTime()), makeCookie("kept", QDateTime::currentDateTimeUtc().addDays(1)) });
        jar.clearSessionCookies();
        QCOMPARE(names(jar.allCookies()), QStringList({ QStringLiteral("kept") }));
    }

    void newCookiesAreAnnouncedOnlyWhenAccepted()
    {
        CookieJar jar;
        QSignalSpy spy(&jar, &CookieJar::newCookiesForUrl);
        QNetworkCookie foreign("tracker", "x");
        foreign.setDomain(QStringLiteral("elsewhere.example.com"));
        // A cookie for a domain that does not cover the server's host is refused. With nothing
        // accepted the call returns false and no signal is sent.
        QVERIFY(!jar.setCookiesFromUrl({ foreign }, serverUrl));
        QCOMPARE(spy.count(), 0);

        // The first cookie has neither domain nor path and takes both from the address, so it is
        // accepted. One accepted cookie is enough for a true result and one signal.
        const QList<QNetworkCookie> cookies = { QNetworkCookie("session", "1"), foreign };
        QVERIFY(jar.setCookiesFromUrl(cookies, serverUrl));
        QCOMPARE(spy.count(), 1);
        // The signal carries the list as given, also the cookie the jar dropped.
        QCOMPARE(spy.first().at(0).value<QList<QNetworkCookie>>().size(), 2);
        QCOMPARE(names(jar.cookiesForUrl(serverUrl)), QStringList({ QStringLiteral("session") }));
    }
};

QTEST_GUILESS_MAIN(TestCookieJar)
#include "testcookiejar.moc"
