// The configuration's passwords: stored in the real keychain, never in the file, and
// read from where earlier versions left them when the keychain holds none.

#include "configfile.h"
#include "credentialsfixture.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {
// Returns the raw bytes, so a search finds a password whatever key it stands under. A file that
// cannot be opened gives an empty array, the same as an empty file.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// Each data row writes through one ConfigFile and reads back through a second, newly built one, so
// the expected value cannot come from a member of the object that was given it.
class TestConfigFileKeychain : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    int _dirCount = 0;

private slots:
    void init()
    {
        REQUIRE_KEYCHAIN();
        // The counter grows before use, so the first row gets conf1 and the next conf2; a legacy
        // value written by one row is then absent from the file of the next.
        QVERIFY(ConfigFile::setConfDir(_root.filePath(QStringLiteral("conf%1").arg(++_dirCount))));
        ConfigFile::setSystemPreferencesFile(_root.filePath(QStringLiteral("no-such-preferences.conf")));
        // The keychain outlives the configuration directory: start without entries.
        ConfigFile config;
        config.setProxyType(3, QString(), 0, false, QString(), QString());
        config.setCertificatePasswd(QString());
    }

    void proxyPassword_data()
    {
        // A type of -1 leaves setProxyType() uncalled, so a password read in such a row can stem
        // only from legacyValue. That column holds the Base64 of the UTF-8 password, the form in
        // which the file kept it.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("legacyValue");
        QTest::addColumn<QString>("expected");
        QTest::newRow("http proxy") << 3 << QStringLiteral("Proxy-Pw-ü✓") << QByteArray() << QStringLiteral("Proxy-Pw-ü✓");
        QTest::newRow("socks5 proxy replaces the old file value")
            << 1 << QStringLiteral("Socks-Pw") << QStringLiteral("Old-Pw").toUtf8().toBase64() << QStringLiteral("Socks-Pw");
        QTest::newRow("earlier version's file value")
            << -1 << QString() << QStringLiteral("Legacy-Pw-ü").toUtf8().toBase64() << QStringLiteral("Legacy-Pw-ü");
        QTest::newRow("no proxy stores no password") << 0 << QStringLiteral("Ignored-Pw") << QByteArray() << QString();
        QTest::newRow("nothing stored") << -1 << QString() << QByteArray() << QString();
    }

    void proxyPassword()
    {
        QFETCH(int, type);
        QFETCH(QString, password);
        QFETCH(QByteArray, legacyValue);
        QFETCH(QString, expected);
        ConfigFile config;
        // Written before setProxyType(), so that the socks5 row starts with Old-Pw in the file and
        // shows that the call both wins over the value and removes it.
        if (!legacyValue.isEmpty())
            config.setValue(QStringLiteral("Proxy/pass"), legacyValue);
        if (type >= 0) {
            config.setProxyType(type, QStringLiteral("proxy.example.org"), 3128, true, QStringLiteral("proxy-user"), password);
            QCOMPARE(config.proxyType(), type);
        }

        QCOMPARE(ConfigFile().proxyPassword(), expected);
        if (!password.isEmpty())
            QVERIFY(!fileContent(config.configFile()).contains(password.toUtf8()));
        // Types 1 and 3 are the rows that store a password. The file is opened here with QSettings
        // directly, so the answer does not pass through ConfigFile.
        if (type == 1 || type == 3) {
            QVERIFY(!QSettings(config.configFile(), QSettings::IniFormat).contains(QStringLiteral("Proxy/pass")));
            QCOMPARE(config.proxyUser(), QStringLiteral("proxy-user"));
        }
    }

    void certificatePassword_data()
    {
        // legacyGroup picks the place of the old value: General writes it with setValue(), another
        // non-empty name with storeData() and an empty connection name, an empty one not at all.
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("legacyGroup");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stored") << QStringLiteral("Cert-Pw-ß") << QString() << QStringLiteral("Cert-Pw-ß");
        QTest::newRow("stored over a file value") << QStringLiteral("Cert-Pw-2") << QStringLiteral("General")
                                                  << QStringLiteral("Cert-Pw-2");
        QTest::newRow("file value at the top level") << QString() << QStringLiteral("General") << QStringLiteral("legacy-cert-pw");
        QTest::newRow("file value in the connection's section") << QString() << QStringLiteral("connection")
                                                                << QStringLiteral("legacy-cert-pw");
        QTest::newRow("nothing stored") << QString() << QString() << QString();
    }

    void certificatePassword()
    {
        QFETCH(QString, password);
        QFETCH(QString, legacyGroup);
        QFETCH(QString, expected);
        ConfigFile config;
        if (legacyGroup == QLatin1String("General"))
            config.setValue(QStringLiteral("http_certificatePasswd"), QStringLiteral("legacy-cert-pw"));
        else if (!legacyGroup.isEmpty())
            config.storeData(QString(), QStringLiteral("http_certificatePasswd"), QStringLiteral("legacy-cert-pw"));
        if (!password.isEmpty())
            config.setCertificatePasswd(password);

        QCOMPARE(ConfigFile().certificatePasswd(), expected);
        // The search is for the key name rather than the password, so in the row that stores over
        // a file value the legacy line itself has to be gone.
        if (!password.isEmpty())
            QVERIFY(!fileContent(config.configFile()).contains("http_certificatePasswd"));
    }
};

QTEST_GUILESS_MAIN(TestConfigFileKeychain)
#include "testconfigfilekeychain.moc"
