/*
 * Checks ConfigFile against real INI files: each test writes settings through the class or
 * straight into the file, then reads them back the other way or through a fresh object. Three
 * tables map key names to typed getters and setters, so that one test body can go through many
 * keys, one data row per key. The configuration directory and the path of the system preferences
 * are static state of ConfigFile; init() sets both anew before every test function and every data
 * row, and a test that needs other values changes them in its own body. Values are looked up in
 * layers, the user's file first, then for some keys the system preferences, then a built-in
 * default, and much of the code pins down that order.
 */
#include "configfile.h"
#include "excludedfiles.h"
#include "theme.h"
#include "unprivilegedrun.h"

#include <QHeaderView>
#include <QSettings>
#include <QTableView>
#include <QWidget>
#include <QtTest>

#include <functional>

#include <unistd.h>

using namespace LNT;
using namespace std::chrono_literals;

namespace {
using Getter = std::function<QVariant(const ConfigFile &)>;

// The keys that fall back to the system-wide preferences file, with their getters.
const QMap<QString, Getter> &fallbackGetters()
{
    // Results are wrapped in a QVariant so that one test body can compare bool, number and string
    // keys. The two big-folder keys share a getter that returns a pair: the switch is its first
    // member, the size its second. Each key here has a row in fallbackOrder_data, but nothing
    // checks that, so a getter added here needs a row added there by hand.
    static const QMap<QString, Getter> getters = {
        { QStringLiteral("moveToTrash"), [](const ConfigFile &c) { return QVariant(c.moveToTrash()); } },
        { QStringLiteral("darkTheme"), [](const ConfigFile &c) { return QVariant(c.darkTheme()); } },
        { QStringLiteral("language"), [](const ConfigFile &c) { return QVariant(c.language()); } },
        { QStringLiteral("newBigFolderSizeLimit"), [](const ConfigFile &c) { return QVariant(c.newBigFolderSizeLimit().second); } },
        { QStringLiteral("useNewBigFolderSizeLimit"), [](const ConfigFile &c) { return QVariant(c.newBigFolderSizeLimit().first); } },
        { QStringLiteral("Proxy/type"), [](const ConfigFile &c) { return QVariant(c.proxyType()); } },
        { QStringLiteral("Proxy/host"), [](const ConfigFile &c) { return QVariant(c.proxyHostName()); } },
        { QStringLiteral("Proxy/port"), [](const ConfigFile &c) { return QVariant(c.proxyPort()); } },
        { QStringLiteral("Proxy/needsAuth"), [](const ConfigFile &c) { return QVariant(c.proxyNeedsAuth()); } },
        { QStringLiteral("Proxy/user"), [](const ConfigFile &c) { return QVariant(c.proxyUser()); } },
        { QStringLiteral("BWLimit/useUploadLimit"), [](const ConfigFile &c) { return QVariant(c.useUploadLimit()); } },
        { QStringLiteral("BWLimit/useDownloadLimit"), [](const ConfigFile &c) { return QVariant(c.useDownloadLimit()); } },
        { QStringLiteral("BWLimit/uploadLimit"), [](const ConfigFile &c) { return QVariant(c.uploadLimit()); } },
        { QStringLiteral("BWLimit/downloadLimit"), [](const ConfigFile &c) { return QVariant(c.downloadLimit()); } },
    };
    return getters;
}

// Keys read from the user's file alone, as earlier versions and the host wrote them.
const QMap<QString, Getter> &fileOnlyGetters()
{
    // The port is widened to int and the duration reduced to its qint64 count, the types that the
    // expected values in fileOnlyKeysReadWhatTheFileHolds_data have. That function compares its
    // own keys with these, so an entry added here without a sample value there makes the test
    // fail.
    static const QMap<QString, Getter> getters = {
        { QStringLiteral("optionalDesktopNotifications"), [](const ConfigFile &c) { return QVariant(c.optionalDesktopNotifications()); } },
        { QStringLiteral("showInExplorerNavigationPane"), [](const ConfigFile &c) { return QVariant(c.showInExplorerNavigationPane()); } },
        { QStringLiteral("promptDeleteAllFiles"), [](const ConfigFile &c) { return QVariant(c.promptDeleteFiles()); } },
        { QStringLiteral("monoIcons"), [](const ConfigFile &c) { return QVariant(c.monoIcons()); } },
        { QStringLiteral("crashReporter"), [](const ConfigFile &c) { return QVariant(c.crashReporter()); } },
        { QStringLiteral("showExperimentalOptions"), [](const ConfigFile &c) { return QVariant(c.showExperimentalOptions()); } },
        { QStringLiteral("updateChannel"), [](const ConfigFile &c) { return QVariant(c.updateChannel()); } },
        { QStringLiteral("clientVersion"), [](const ConfigFile &c) { return QVariant(c.clientVersionString()); } },
        { QStringLiteral("commPort"), [](const ConfigFile &c) { return QVariant(int(c.commPort())); } },
        { QStringLiteral("timeout"), [](const ConfigFile &c) { return QVariant(c.timeout()); } },
        { QStringLiteral("chunkSize"), [](const ConfigFile &c) { return QVariant(c.chunkSize()); } },
        { QStringLiteral("maxChunkSize"), [](const ConfigFile &c) { return QVariant(c.maxChunkSize()); } },
        { QStringLiteral("minChunkSize"), [](const ConfigFile &c) { return QVariant(c.minChunkSize()); } },
        { QStringLiteral("targetChunkUploadDuration"), [](const ConfigFile &c) { return QVariant(qint64(c.targetChunkUploadDuration().count())); } },
        { QStringLiteral("DeltaSync/enabled"), [](const ConfigFile &c) { return QVariant(c.deltaSyncEnabled()); } },
        { QStringLiteral("DeltaSync/minFileSize"), [](const ConfigFile &c) { return QVariant(c.deltaSyncMinFileSize()); } },
        { QStringLiteral("logToTemporaryLogDir"), [](const ConfigFile &c) { return QVariant(c.automaticLogDir()); } },
        { QStringLiteral("minLogLevel"), [](const ConfigFile &c) { return QVariant(c.minLogLevel()); } },
        { QStringLiteral("http_certificatePath"), [](const ConfigFile &c) { return QVariant(c.certificatePath()); } },
    };
    return getters;
}

using Setter = std::function<void(ConfigFile &, const QVariant &)>;

// Every typed setter of a key at the top level or in a named section.
const QMap<QString, Setter> &setters()
{
    // Each entry converts the QVariant to the setter's own argument type, hours and milliseconds
    // included. The two keys under "Nimbra/" are set without naming a connection and so land in
    // the section of the default one. The big-folder setter takes two values at once and does not
    // fit this table; negativeBigFolderLimitDisablesIt covers it.
    static const QMap<QString, Setter> setters = {
        { QStringLiteral("optionalDesktopNotifications"), [](ConfigFile &c, const QVariant &v) { c.setOptionalDesktopNotifications(v.toBool()); } },
        { QStringLiteral("showInExplorerNavigationPane"), [](ConfigFile &c, const QVariant &v) { c.setShowInExplorerNavigationPane(v.toBool()); } },
        { QStringLiteral("moveToTrash"), [](ConfigFile &c, const QVariant &v) { c.setMoveToTrash(v.toBool()); } },
        { QStringLiteral("darkTheme"), [](ConfigFile &c, const QVariant &v) { c.setDarkTheme(v.toBool()); } },
        { QStringLiteral("language"), [](ConfigFile &c, const QVariant &v) { c.setLanguage(v.toString()); } },
        { QStringLiteral("promptDeleteAllFiles"), [](ConfigFile &c, const QVariant &v) { c.setPromptDeleteFiles(v.toBool()); } },
        { QStringLiteral("monoIcons"), [](ConfigFile &c, const QVariant &v) { c.setMonoIcons(v.toBool()); } },
        { QStringLiteral("crashReporter"), [](ConfigFile &c, const QVariant &v) { c.setCrashReporter(v.toBool()); } },
        { QStringLiteral("updateChannel"), [](ConfigFile &c, const QVariant &v) { c.setUpdateChannel(v.toString()); } },
        { QStringLiteral("clientVersion"), [](ConfigFile &c, const QVariant &v) { c.setClientVersionString(v.toString()); } },
        { QStringLiteral("commPort"), [](ConfigFile &c, const QVariant &v) { c.setCommPort(quint16(v.toUInt())); } },
        { QStringLiteral("DeltaSync/enabled"), [](ConfigFile &c, const QVariant &v) { c.setDeltaSyncEnabled(v.toBool()); } },
        { QStringLiteral("DeltaSync/minFileSize"), [](ConfigFile &c, const QVariant &v) { c.setDeltaSyncMinFileSize(v.toLongLong()); } },
        { QStringLiteral("BWLimit/useUploadLimit"), [](ConfigFile &c, const QVariant &v) { c.setUseUploadLimit(v.toInt()); } },
        { QStringLiteral("BWLimit/useDownloadLimit"), [](ConfigFile &c, const QVariant &v) { c.setUseDownloadLimit(v.toInt()); } },
        { QStringLiteral("BWLimit/uploadLimit"), [](ConfigFile &c, const QVariant &v) { c.setUploadLimit(v.toInt()); } },
        { QStringLiteral("BWLimit/downloadLimit"), [](ConfigFile &c, const QVariant &v) { c.setDownloadLimit(v.toInt()); } },
        { QStringLiteral("logToTemporaryLogDir"), [](ConfigFile &c, const QVariant &v) { c.setAutomaticLogDir(v.toBool()); } },
        { QStringLiteral("minLogLevel"), [](ConfigFile &c, const QVariant &v) { c.setMinLogLevel(v.toInt()); } },
        { QStringLiteral("temporaryLogDirDeleteOldLogsAfterHours"), [](ConfigFile &c, const QVariant &v) { c.setAutomaticDeleteOldLogsAge(std::chrono::hours(v.toInt())); } },
        { QStringLiteral("http_certificatePath"), [](ConfigFile &c, const QVariant &v) { c.setCertificatePath(v.toString()); } },
        { QStringLiteral("Nimbra/remotePollInterval"), [](ConfigFile &c, const QVariant &v) { c.setRemotePollInterval(std::chrono::milliseconds(v.toLongLong())); } },
        { QStringLiteral("Nimbra/skipUpdateCheck"), [](ConfigFile &c, const QVariant &v) { c.setSkipUpdateCheck(v.toBool()); } },
    };
    return setters;
}

// Replaces whatever the file held, since WriteOnly truncates. The directory must exist already. A
// check that fails in here returns from this helper alone: the test is marked as failed, but its
// caller runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    // The buffered content reaches the disk when this object is destroyed on return, so callers
    // can read the file right after the call.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}
}

// One instance serves the whole run, so the temporary directory lives until the last test has
// ended and is then removed with everything below it. Qt Test calls the private slots in the order
// of their declaration, and takes the rows for a slot from the one of the same name with "_data"
// added.
class TestConfigFile : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    // Number of the current test's directory. init() raises it before use, so the first directory
    // is conf1; a test can rebuild its own path from it as long as it has not chosen another
    // directory.
    int _dirCount = 0;
    // Preferences file whose values are the "system" column of fallbackOrder_data, such as 42 for
    // the upload limit. Changing the file means changing that column and the tests that expect its
    // values.
    QString _fixture;
    // A path at which no file is made, so that preferences installed on the machine cannot change
    // a result. An empty path would not do: it brings back the lookup through the environment and
    // /etc, as systemPreferencesFromTheEnvironment shows.
    QString _noSystemPreferences;

private slots:
    // A check that fails here keeps Qt Test from running the other tests, which would be of no use
    // without the directory or the fixture.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        // With the variable unset this becomes "/data/system-preferences.conf", and the check that
        // follows stops the run rather than letting the fallback tests fail one by one.
        _fixture = qEnvironmentVariable("LANTERNA_TEST_SOURCE_DIR") + QStringLiteral("/data/system-preferences.conf");
        QVERIFY(QFile::exists(_fixture));
        _noSystemPreferences = _root.filePath(QStringLiteral("no-such-preferences.conf"));
    }

    // Every test starts with an empty configuration directory of its own and
    // without system preferences.
    void init()
    {
        // The directory does not exist yet; setConfDir creates it.
        QVERIFY(ConfigFile::setConfDir(_root.filePath(QStringLiteral("conf%1").arg(++_dirCount))));
        ConfigFile::setSystemPreferencesFile(_noSystemPreferences);
        // The directory is there by now, so this is about the settings file inside it. Tests such
        // as settersWriteTheirKeys count on starting without a single key.
        QVERIFY(!ConfigFile().exists());
    }

    // A test that calls settingsWithGroup and is declared above this one would fix the file to its
    // own directory and make the comparison of file names below fail.
    void settingsWithGroupUsesTheChosenDirectory()
    {
        // The first call in the process fixes the file; it must be the one of
        // the directory chosen before.
        const QString expected = _root.filePath(QStringLiteral("conf%1/Nimbra.cfg").arg(_dirCount));
        QCOMPARE(ConfigFile().configFile(), expected);
        {
            // The block ends the life of the settings object, whose destructor writes the pending
            // change to the file before the value is read through ConfigFile.
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Nimbra"));
            QCOMPARE(settings->fileName(), expected);
            QCOMPARE(settings->group(), QStringLiteral("Nimbra"));
            settings->setValue(QStringLiteral("someKey"), 17);
        }
        // An empty connection name stands for the default connection, whose section is "Nimbra",
        // so this finds the key just written inside that group.
        QCOMPARE(ConfigFile().retrieveData(QString(), QStringLiteral("someKey")).toInt(), 17);
    }

    // Chooses directories of its own in place of the one from init(). The next test is not
    // affected, as init() sets the directory again.
    void setConfDir()
    {
        // An empty path is refused instead of being taken for the working directory.
        QVERIFY(!ConfigFile::setConfDir(QString()));

        // Neither the parents nor the directory exist, and the path ends in a slash: the call has
        // to create the whole chain, and configPath() has to come back with exactly one slash at
        // its end.
        const QString nested = _root.filePath(QStringLiteral("deep/er/config/"));
        QVERIFY(ConfigFile::setConfDir(nested));
        QVERIFY(QFileInfo(nested).isDir());
        QCOMPARE(ConfigFile().configPath(), QDir(nested).absolutePath() + QLatin1Char('/'));

        // A file in the way is refused and the directory stays.
        const QString file = _root.filePath(QStringLiteral("plainfile"));
        writeFile(file, "x");
        QVERIFY(!ConfigFile::setConfDir(file));
        QCOMPARE(ConfigFile().configPath(), QDir(nested).absolutePath() + QLatin1Char('/'));
    }

    // Pins the values that apply with neither a user file nor system preferences. Changing a
    // default in ConfigFile changes the behaviour for users who never set the key, so it has to be
    // repeated here on purpose.
    void defaults()
    {
        const ConfigFile config;
        QCOMPARE(config.defaultConnection(), QStringLiteral("Nimbra"));
        QCOMPARE(config.remotePollInterval(), 30000ms);
        // Two hours, well above the poll interval of 30 seconds; a force interval below the poll
        // interval would be raised, as intervalClamps checks.
        QCOMPARE(config.forceSyncInterval(), 7200000ms);
        QCOMPARE(config.notificationRefreshInterval(), 300000ms);
        QCOMPARE(config.updateCheckInterval(), 3600000ms);
        QCOMPARE(config.fullLocalDiscoveryInterval(), 3600000ms);
        QCOMPARE(config.targetChunkUploadDuration(), 60000ms);
        // The chunk size lies between its two bounds, with a factor of ten to either side. These
        // three are decimal, while the delta-sync minimum below is 10 * 1024 * 1024 = 10485760.
        QCOMPARE(config.chunkSize(), qint64(10000000));
        QCOMPARE(config.maxChunkSize(), qint64(100000000));
        QCOMPARE(config.minChunkSize(), qint64(1000000));
        QCOMPARE(config.deltaSyncEnabled(), false);
        QCOMPARE(config.deltaSyncMinFileSize(), qint64(10485760));
        QCOMPARE(config.newBigFolderSizeLimit(), std::make_pair(true, qint64(500)));
        QCOMPARE(config.timeout(), 300);
        QCOMPARE(config.updateChannel(), QStringLiteral("stable"));
        QCOMPARE(config.moveToTrash(), true);
        QCOMPARE(config.promptDeleteFiles(), true);
        QCOMPARE(config.optionalDesktopNotifications(), true);
        QCOMPARE(config.crashReporter(), true);
        QCOMPARE(config.commPort(), quint16(0));
        QCOMPARE(config.proxyType(), 0);
        // The limits have values even while their use is switched off; fallbackOrder_data gives 0
        // as the default of both switches.
        QCOMPARE(config.uploadLimit(), 10);
        QCOMPARE(config.downloadLimit(), 80);
        QCOMPARE(config.automaticLogDir(), true);
        QCOMPARE(config.minLogLevel(), 0);
        QCOMPARE(config.skipUpdateCheck(), false);
        // The age is optional. This check leaves the test when there is none, which the next line
        // needs, as an empty optional must not be dereferenced.
        QVERIFY(config.automaticDeleteOldLogsAge());
        QCOMPARE(*config.automaticDeleteOldLogsAge(), 4h);
        // Reading never creates the file.
        QVERIFY(!QFile::exists(config.configFile()));
    }

    // Rows sit on both sides of a limit, for example 4999 and 5000 for the poll interval, to show
    // that the limit itself is still accepted. An empty warning means that the getter must stay
    // silent.
    void intervalClamps_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qlonglong>("stored");
        QTest::addColumn<qlonglong>("expected");
        QTest::addColumn<QString>("warning");
        const QString poll = QStringLiteral("Remote Interval is less than 5 seconds, reverting to 30000");
        // A poll interval that is too short goes back to the default of 30000, not up to the
        // minimum of 5000. The notification and update-check rows differ: they are raised to their
        // minimum, 59999 to 60000 and 299999 to 300000.
        QTest::newRow("poll below minimum") << "remotePollInterval" << 4999LL << 30000LL << poll;
        QTest::newRow("poll at minimum") << "remotePollInterval" << 5000LL << 5000LL << QString();
        // The lower bound here is the poll interval and not a fixed number. None is stored in this
        // row, so it is 30000, and 20000 is raised to that while 40000 stays. The warning has to
        // match the logged text letter for letter, spelling included.
        QTest::newRow("force below poll") << "forceSyncInterval" << 20000LL << 30000LL
                                          << "Force sync interval is less than the remote poll inteval, reverting to 30000";
        QTest::newRow("force above poll") << "forceSyncInterval" << 40000LL << 40000LL << QString();
        QTest::newRow("notification below minimum") << "notificationRefreshInterval" << 59999LL << 60000LL
                                                    << "Notification refresh interval smaller than one minute, setting to one minute";
        QTest::newRow("update check below minimum") << "updateCheckInterval" << 299999LL << 300000LL
                                                    << "Update check interval less than five minutes, resetting to 5 minutes";
        QTest::newRow("update check at minimum") << "updateCheckInterval" << 300000LL << 300000LL << QString();
        QTest::newRow("full discovery never clamped") << "fullLocalDiscoveryInterval" << 1LL << 1LL << QString();
    }
    void intervalClamps()
    {
        QFETCH(QString, key);
        QFETCH(qlonglong, stored);
        QFETCH(qlonglong, expected);
        QFETCH(QString, warning);

        ConfigFile config;
        // An empty connection is the default connection's section.
        config.storeData(QString(), key, stored);
        // Reads the file without ConfigFile, to show under which section the key was stored and
        // that the short value was written as given. The limit is applied on reading.
        QSettings raw(config.configFile(), QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("Nimbra/") + key).toLongLong(), stored);

        // Set up after storing and before the getter runs, since it acts on messages that come
        // later. failOnWarning makes any warning an error; ignoreMessage does more than silence
        // its text, as the test also fails when the message does not come.
        if (warning.isEmpty())
            QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        else
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));

        // The lambdas only refer to config, which outlives them in this function. Just the one for
        // the row's key is called, so a warning comes from that getter and not from its
        // neighbours.
        const QMap<QString, std::function<std::chrono::milliseconds()>> getters = {
            { QStringLiteral("remotePollInterval"), [&] { return config.remotePollInterval(); } },
            { QStringLiteral("forceSyncInterval"), [&] { return config.forceSyncInterval(); } },
            { QStringLiteral("notificationRefreshInterval"), [&] { return config.notificationRefreshInterval(); } },
            { QStringLiteral("updateCheckInterval"), [&] { return config.updateCheckInterval(); } },
            { QStringLiteral("fullLocalDiscoveryInterval"), [&] { return config.fullLocalDiscoveryInterval(); } },
        };
        QCOMPARE(getters.value(key)().count(), expected);
        // The stored value is not corrected.
        QCOMPARE(config.retrieveData(QString(), key).toLongLong(), stored);
    }

    // The setter refuses a short interval, whereas a short value already in the file is replaced
    // on reading. After the refusal the 6000 stored before is still there, and the default
    // connection, for which nothing was set, keeps 30000.
    void setRemotePollIntervalRefusesShortIntervals()
    {
        ConfigFile config;
        config.setRemotePollInterval(6000ms, QStringLiteral("account"));
        // The doubled blanks around 4999 belong to the message, which is compared in full.
        QTest::ignoreMessage(QtWarningMsg, "Remote Poll interval of  4999  is below five seconds.");
        config.setRemotePollInterval(4999ms, QStringLiteral("account"));
        QCOMPARE(config.remotePollInterval(QStringLiteral("account")), 6000ms);
        QCOMPARE(config.remotePollInterval(), 30000ms);
    }

    // The columns go from the weakest layer to the strongest. Neighbouring values differ in every
    // row, so each step of the test has to change the result: the upload limit goes from 10 to 42
    // to 7. For the switches the user's value may equal the built-in one; it still has to win over
    // the preferences.
    void fallbackOrder_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("builtIn");
        QTest::addColumn<QVariant>("system");
        QTest::addColumn<QVariant>("user");
        QTest::newRow("move to trash") << "moveToTrash" << QVariant(true) << QVariant(false) << QVariant(true);
        QTest::newRow("dark theme") << "darkTheme" << QVariant(false) << QVariant(true) << QVariant(false);
        // An invalid QVariant tells the test to skip the check of the built-in value, which for
        // the language depends on the system.
        QTest::newRow("language") << "language" << QVariant() << QVariant(QStringLiteral("de_CH")) << QVariant(QStringLiteral("fr"));
        QTest::newRow("big folder limit") << "newBigFolderSizeLimit" << QVariant(qint64(500)) << QVariant(qint64(200)) << QVariant(qint64(1000));
        QTest::newRow("use big folder limit") << "useNewBigFolderSizeLimit" << QVariant(true) << QVariant(false) << QVariant(true);
        QTest::newRow("proxy type") << "Proxy/type" << QVariant(0) << QVariant(3) << QVariant(1);
        // A QVariant made from a QString is valid even when the string is null, unlike the plain
        // QVariant() of the language row, so the built-in value is checked here.
        QTest::newRow("proxy host") << "Proxy/host" << QVariant(QString()) << QVariant(QStringLiteral("proxy.corp.example")) << QVariant(QStringLiteral("home.example"));
        QTest::newRow("proxy port") << "Proxy/port" << QVariant(0) << QVariant(3128) << QVariant(8080);
        QTest::newRow("proxy needs auth") << "Proxy/needsAuth" << QVariant(false) << QVariant(true) << QVariant(false);
        QTest::newRow("proxy user") << "Proxy/user" << QVariant(QString()) << QVariant(QStringLiteral("alice")) << QVariant(QStringLiteral("bob"));
        QTest::newRow("use upload limit") << "BWLimit/useUploadLimit" << QVariant(0) << QVariant(1) << QVariant(0);
        QTest::newRow("use download limit") << "BWLimit/useDownloadLimit" << QVariant(0) << QVariant(-1) << QVariant(1);
        QTest::newRow("upload limit") << "BWLimit/uploadLimit" << QVariant(10) << QVariant(42) << QVariant(7);
        QTest::newRow("download limit") << "BWLimit/downloadLimit" << QVariant(80) << QVariant(99) << QVariant(5);
    }
    // Each read uses a new ConfigFile, so a result comes from the files and the static settings
    // and not from something an earlier object remembered.
    void fallbackOrder()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, builtIn);
        QFETCH(QVariant, system);
        QFETCH(QVariant, user);
        const Getter getter = fallbackGetters().value(key);
        // For a key missing in the table, value() returns an empty function. Calling that would
        // throw, so the check turns a mistyped row into an ordinary failure.
        QVERIFY(getter);

        // No file at all: the built-in default (language: whatever the system lists).
        if (builtIn.isValid())
            QCOMPARE(getter(ConfigFile()), builtIn);

        // The administrator's preferences fill in what the user's file lacks...
        ConfigFile::setSystemPreferencesFile(_fixture);
        QCOMPARE(getter(ConfigFile()), system);

        // ...and the user's own value wins over them.
        ConfigFile().setValue(key, user);
        QCOMPARE(getter(ConfigFile()), user);
    }

    void fileOnlyKeysIgnoreThePreferences()
    {
        const QString preferences = _root.filePath(QStringLiteral("file-only.conf"));
        // All three values differ from the built-in defaults, for instance a chunk size of 5
        // against 10000000, so a getter that looked into this file would show it.
        writeFile(preferences, "[General]\nmonoIcons=true\nchunkSize=5\ncrashReporter=false\n");
        ConfigFile::setSystemPreferencesFile(preferences);
        const ConfigFile config;
        QCOMPARE(config.monoIcons(), false);
        QCOMPARE(config.chunkSize(), qint64(10000000));
        QCOMPARE(config.crashReporter(), true);
    }

    void systemPreferencesFromTheEnvironment()
    {
        // Drops the path that init() set; with an empty one the file is looked up through the
        // environment again.
        ConfigFile::setSystemPreferencesFile(QString());
        qputenv("NIMBRA_SYSTEM_PREFERENCES", _fixture.toLocal8Bit());
        // The path is worked out on each call and not remembered: the same function returns
        // another path further down, once the variable is gone.
        QCOMPARE(ConfigFile::systemPreferencesFile(), _fixture);
        QCOMPARE(ConfigFile().uploadLimit(), 42);
        qunsetenv("NIMBRA_SYSTEM_PREFERENCES");
        // Compares the path alone, so no such file needs to be installed.
        QCOMPARE(ConfigFile::systemPreferencesFile(), QStringLiteral("/etc/nimbra/Nimbra.conf"));
    }

    // Where defaults() names a default for a key, the sample differs from it, as 120 does from a
    // timeout of 300. A getter that missed the stored value and returned its default would
    // therefore be noticed.
    void fileOnlyKeysReadWhatTheFileHolds_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("expected");
        const QMap<QString, QVariant> values = {
            { QStringLiteral("optionalDesktopNotifications"), false },
            { QStringLiteral("showInExplorerNavigationPane"), true },
            { QStringLiteral("promptDeleteAllFiles"), false },
            { QStringLiteral("monoIcons"), true },
            { QStringLiteral("crashReporter"), false },
            { QStringLiteral("showExperimentalOptions"), true },
            { QStringLiteral("updateChannel"), QStringLiteral("beta") },
            { QStringLiteral("clientVersion"), QStringLiteral("3.3.4") },
            { QStringLiteral("commPort"), 34001 },
            { QStringLiteral("timeout"), 120 },
            { QStringLiteral("chunkSize"), qint64(5000000) },
            { QStringLiteral("maxChunkSize"), qint64(50000000) },
            { QStringLiteral("minChunkSize"), qint64(500000) },
            { QStringLiteral("targetChunkUploadDuration"), qint64(30000) },
            { QStringLiteral("DeltaSync/enabled"), true },
            { QStringLiteral("DeltaSync/minFileSize"), qint64(2048) },
            { QStringLiteral("logToTemporaryLogDir"), false },
            { QStringLiteral("minLogLevel"), 2 },
            { QStringLiteral("http_certificatePath"), QStringLiteral("/home/me/client.p12") },
        };
        // keys() of a QMap is sorted, so equal lists mean the same set of keys whatever the order
        // in the source.
        QCOMPARE(values.keys(), fileOnlyGetters().keys());
        // Each value goes into its row twice: as text, the way an INI file holds it, and typed,
        // the way the getter must return it. For commPort that is "34001" and 34001.
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key() << QVariant(it.value().toString()) << it.value();
    }
    void fileOnlyKeysReadWhatTheFileHolds()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, expected);
        // Written under its name as another program (or an earlier version) would.
        {
            // The block destroys this object, which writes the file, before ConfigFile reads it. A
            // slash in the key names a section, so "DeltaSync/enabled" goes into [DeltaSync]; a
            // key without one goes into [General].
            QSettings raw(ConfigFile().configFile(), QSettings::IniFormat);
            raw.setValue(key, stored);
        }
        QCOMPARE(fileOnlyGetters().value(key)(ConfigFile()), expected);
    }

    void settersWriteTheirKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        // The poll interval has to be at least 5000 here: the setter refuses a shorter one, and
        // the test would then find no key in the file.
        const QMap<QString, QVariant> values = {
            { QStringLiteral("optionalDesktopNotifications"), false },
            { QStringLiteral("showInExplorerNavigationPane"), true },
            { QStringLiteral("moveToTrash"), false },
            { QStringLiteral("darkTheme"), true },
            { QStringLiteral("language"), QStringLiteral("pt_BR") },
            { QStringLiteral("promptDeleteAllFiles"), false },
            { QStringLiteral("monoIcons"), true },
            { QStringLiteral("crashReporter"), false },
            { QStringLiteral("updateChannel"), QStringLiteral("beta") },
            { QStringLiteral("clientVersion"), QStringLiteral("3.3.5") },
            { QStringLiteral("commPort"), 34001 },
            { QStringLiteral("DeltaSync/enabled"), true },
            { QStringLiteral("DeltaSync/minFileSize"), 4096 },
            { QStringLiteral("BWLimit/useUploadLimit"), 1 },
            { QStringLiteral("BWLimit/useDownloadLimit"), -1 },
            { QStringLiteral("BWLimit/uploadLimit"), 55 },
            { QStringLiteral("BWLimit/downloadLimit"), 66 },
            { QStringLiteral("logToTemporaryLogDir"), false },
            { QStringLiteral("minLogLevel"), 3 },
            { QStringLiteral("temporaryLogDirDeleteOldLogsAfterHours"), 9 },
            { QStringLiteral("http_certificatePath"), QStringLiteral("/home/me/client.p12") },
            { QStringLiteral("Nimbra/remotePollInterval"), 45000 },
            { QStringLiteral("Nimbra/skipUpdateCheck"), true },
        };
        // Ties the samples to the table: a setter added without a value here, or the reverse,
        // fails at this point before any row is made.
        QCOMPARE(values.keys(), setters().keys());
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key() << it.value();
    }
    void settersWriteTheirKeys()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        ConfigFile config;
        setters().value(key)(config, value);
        const QSettings raw(config.configFile(), QSettings::IniFormat);
        // Comparing the full list shows that the setter wrote its own key and nothing beside it.
        // This relies on the empty directory from init().
        QCOMPARE(raw.allKeys(), QStringList { key });
        // Compared as text, because an INI file does not keep the type of a value: the bool true
        // comes back as "true", the number 45000 as "45000".
        QCOMPARE(raw.value(key).toString(), value.toString());
    }

    // A negative size switches the limit off although the caller passed true, and reads back as 0.
    // The second call shows that this does not stick: a size of 20 with true brings the limit
    // back.
    void negativeBigFolderLimitDisablesIt()
    {
        ConfigFile config;
        config.setNewBigFolderSizeLimit(true, -1);
        QCOMPARE(config.newBigFolderSizeLimit(), std::make_pair(false, qint64(0)));
        config.setNewBigFolderSizeLimit(true, 20);
        QCOMPARE(config.newBigFolderSizeLimit(), std::make_pair(true, qint64(20)));
    }

    // An invalid QVariant means that the key is not written at that place. The rows give the order
    // of the lookup: the top level of the user's file, then the connection's section in that file,
    // then the connection's section in the preferences.
    void skipUpdateCheckOrder_data()
    {
        QTest::addColumn<QVariant>("topLevel");
        QTest::addColumn<QVariant>("inConnection");
        QTest::addColumn<bool>("withPreferences");
        QTest::addColumn<bool>("expected");
        QTest::newRow("nothing") << QVariant() << QVariant() << false << false;
        QTest::newRow("connection only") << QVariant() << QVariant(true) << false << true;
        QTest::newRow("top level wins over connection") << QVariant(true) << QVariant(false) << false << true;
        // What counts is whether the key is present, not whether it is true: a stored false at the
        // top level still hides the true of the connection.
        QTest::newRow("top level false wins too") << QVariant(false) << QVariant(true) << false << false;
        // Nothing is written by the test, so the true comes from the fixture. The next row puts a
        // false into the user's file, which has to win over it.
        QTest::newRow("preferences for the connection") << QVariant() << QVariant() << true << true;
        QTest::newRow("user connection over preferences connection") << QVariant() << QVariant(false) << true << false;
    }
    void skipUpdateCheckOrder()
    {
        QFETCH(QVariant, topLevel);
        QFETCH(QVariant, inConnection);
        QFETCH(bool, withPreferences);
        QFETCH(bool, expected);
        if (withPreferences)
            ConfigFile::setSystemPreferencesFile(_fixture);
        ConfigFile config;
        if (topLevel.isValid())
            config.setValue(QStringLiteral("skipUpdateCheck"), topLevel);
        // Both calls store a key named skipUpdateCheck: setValue puts it at the top level, this
        // setter into the section of the default connection.
        if (inConnection.isValid())
            config.setSkipUpdateCheck(inConnection.toBool());
        QCOMPARE(config.skipUpdateCheck(), expected);
    }

    void oldLogsAge_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("expectedHours"); // -1: none
        // A missing key gives the default of four hours, while zero, negative numbers and text
        // that is not a number mean that there is no age at all.
        QTest::newRow("absent") << QVariant() << 4;
        QTest::newRow("zero") << QVariant(0) << -1;
        QTest::newRow("negative") << QVariant(-1) << -1;
        QTest::newRow("not a number") << QVariant(QStringLiteral("soon")) << -1;
        QTest::newRow("twelve") << QVariant(12) << 12;
    }
    void oldLogsAge()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, expectedHours);
        ConfigFile config;
        if (stored.isValid())
            config.setValue(QStringLiteral("temporaryLogDirDeleteOldLogsAfterHours"), stored);
        const auto age = config.automaticDeleteOldLogsAge();
        // The -1 of the table stands for an empty result, so the sign of the expected hours says
        // whether an age must be there.
        QCOMPARE(bool(age), expectedHours > 0);
        if (age)
            QCOMPARE(age->count(), expectedHours);
    }

    void oldLogsAgeNoneIsStoredAsMinusOne()
    {
        ConfigFile config;
        // The braces make an empty optional. It has to be stored as a value of its own: if the key
        // were just removed, the next read would give the default of four hours again.
        config.setAutomaticDeleteOldLogsAge({});
        QCOMPARE(config.getValue(QStringLiteral("temporaryLogDirDeleteOldLogsAfterHours")).toInt(), -1);
        QVERIFY(!config.automaticDeleteOldLogsAge());
        config.setAutomaticDeleteOldLogsAge(std::chrono::hours(6));
        QCOMPARE(*config.automaticDeleteOldLogsAge(), 6h);
    }

    // Uses the same key in two sections, to show that storing, reading and removing touch the
    // named connection alone.
    void dataStore()
    {
        ConfigFile config;
        QVERIFY(!config.dataExists(QString(), QStringLiteral("k")));
        QVERIFY(!config.retrieveData(QString(), QStringLiteral("k")).isValid());
        config.storeData(QString(), QStringLiteral("k"), QStringLiteral("v"));
        config.storeData(QStringLiteral("other"), QStringLiteral("k"), QStringLiteral("w"));
        // Stored under an empty connection name and found under "Nimbra": both lead to the same
        // section.
        QVERIFY(config.dataExists(QStringLiteral("Nimbra"), QStringLiteral("k")));
        QCOMPARE(config.retrieveData(QStringLiteral("other"), QStringLiteral("k")).toString(), QStringLiteral("w"));
        config.removeData(QString(), QStringLiteral("k"));
        QVERIFY(!config.dataExists(QString(), QStringLiteral("k")));
        QVERIFY(config.dataExists(QStringLiteral("other"), QStringLiteral("k")));
    }

    void backupOncePerSecond()
    {
        ConfigFile config;
        // Needed for two reasons: it creates the file that is to be copied, and the version stored
        // here becomes the end of the backup's name.
        config.setClientVersionString(QStringLiteral("3.3.5"));
        const QString first = config.backup();
        QVERIFY(first.startsWith(config.configFile() + QStringLiteral(".backup_")));
        QVERIFY(first.endsWith(QStringLiteral("_3.3.5")));
        QVERIFY(QFile::exists(first));

        QFile original(config.configFile());
        QVERIFY(original.open(QIODevice::ReadOnly));
        // Taken before the next change to the original, as the state that the first copy has to
        // keep.
        const QByteArray firstContent = original.readAll();
        original.close();

        config.setDarkTheme(true); // changes the original
        const QString second = config.backup();
        QVERIFY(QFile::exists(second));
        // Within the same second the name repeats and the first copy is kept.
        QFile copy(first);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // When the clock has moved on to another second between the two calls, the names differ
        // and there is nothing more to compare. With equal names, the first copy must not hold the
        // dark theme set in between.
        if (second == first)
            QCOMPARE(copy.readAll(), firstContent);
    }

    // The move happens when a ConfigFile is constructed, and this test sets up the state it needs:
    // the current directory missing, the former one present beside it.
    void formerDirectoryMovesIntoPlace()
    {
        const QString current = _root.filePath(QStringLiteral("moved/Nimbra"));
        const QString former = _root.filePath(QStringLiteral("moved/Corvane Drive"));
        QVERIFY(ConfigFile::setConfDir(current));
        // setConfDir has just created the directory. It has to go again, or the former one would
        // have no free place to move to; rmdir works here because it is still empty.
        QVERIFY(QDir().rmdir(current));
        QVERIFY(QDir().mkpath(former));
        writeFile(former + QStringLiteral("/Nimbra.cfg"), "[General]\ndarkTheme=true\n");

        // No call is made on the object before the former directory is checked, so construction
        // alone must have moved it.
        ConfigFile config;
        QVERIFY(!QFileInfo::exists(former));
        QVERIFY(config.exists());
        // The default is false, so true can only come from the file that was moved.
        QVERIFY(config.darkTheme());
    }

    void geometry()
    {
        ConfigFile config;
        QWidget widget;
        // The object name becomes the section under which the geometry is stored.
        widget.setObjectName(QStringLiteral("Settings"));
        widget.setGeometry(10, 20, 300, 200);
        config.saveGeometry(&widget);
        QSettings raw(config.configFile(), QSettings::IniFormat);
        QVERIFY(!raw.value(QStringLiteral("Settings/geometry")).toByteArray().isEmpty());

        QWidget unnamed;
        // Without an object name the widget is still saved, but with a critical message and under
        // a plain "geometry" key at the top level, where unnamed widgets would overwrite one
        // another.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("objectName")));
        config.saveGeometry(&unnamed);
        // Brings raw up to date with what was saved since it was opened.
        raw.sync();
        QVERIFY(!raw.value(QStringLiteral("geometry")).toByteArray().isEmpty());

        QTableView table;
        table.horizontalHeader()->setObjectName(QStringLiteral("Settings"));
        config.saveGeometryHeader(table.horizontalHeader());
        raw.sync();
        // A widget and a header of the same name share the key.
        QCOMPARE(raw.value(QStringLiteral("Settings/geometry")).toByteArray(), table.horizontalHeader()->saveState());
        // A null header must be accepted. No check follows, as getting past the call is the
        // result.
        config.saveGeometryHeader(nullptr);
    }

    void exclusionListLocations_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<bool>("wisp");
        QTest::addColumn<QString>("expected");
        // With no list present the path still carries the current name, so a returned path does
        // not mean that a file is there.
        QTest::newRow("neither") << QStringList() << false << "sync-exclude.lst";
        QTest::newRow("current name") << QStringList { "sync-exclude.lst", "exclude.lst" } << false << "sync-exclude.lst";
        QTest::newRow("only the former name") << QStringList { "exclude.lst" } << false << "exclude.lst";
        // The plain list does not stand in for the wisp one: although sync-exclude.lst exists, the
        // path of the missing wisp-exclude.lst is returned. The former name, in the next row,
        // serves both kinds.
        QTest::newRow("wisp, neither") << QStringList { "sync-exclude.lst" } << true << "wisp-exclude.lst";
        QTest::newRow("wisp, only the former name") << QStringList { "exclude.lst" } << true << "exclude.lst";
        QTest::newRow("wisp, current name") << QStringList { "wisp-exclude.lst", "exclude.lst" } << true << "wisp-exclude.lst";
    }
    void exclusionListLocations()
    {
        QFETCH(QStringList, present);
        QFETCH(bool, wisp);
        QFETCH(QString, expected);
        ConfigFile config;
        for (const QString &name : present)
            writeFile(config.configPath() + name, "*.tmp\n");
        QCOMPARE(config.excludeFile(ConfigFile::UserList, wisp), config.configPath() + expected);

        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/");
        // The system list has no former name to fall back to: this stays the same in the rows
        // where the user's directory holds an exclude.lst.
        const QString systemName = wisp ? QStringLiteral("wisp-exclude.lst") : QStringLiteral("sync-exclude.lst");
        QCOMPARE(config.excludeFile(ConfigFile::SystemList, wisp), QFileInfo(beside + systemName).absoluteFilePath());
        // The static function must give the same path as the member does for the system scope,
        // since callers may use either.
        QCOMPARE(ConfigFile::excludeFileFromSystem(wisp), QFileInfo(beside + systemName).absoluteFilePath());
    }

    // Permissions do not bind the superuser: as the superuser, the case runs in
    // an unprivileged child.
    void unreadableUserListFallsBack()
    {
        RUN_UNPRIVILEGED();
        ConfigFile config;
        writeFile(config.configPath() + QStringLiteral("sync-exclude.lst"), "*.a\n");
        writeFile(config.configPath() + QStringLiteral("exclude.lst"), "*.b\n");
        // Leaves the file in place but takes away the right to read it. The next check makes sure
        // it still exists, so the fallback below is due to it being unreadable and not missing.
        QVERIFY(QFile::setPermissions(config.configPath() + QStringLiteral("sync-exclude.lst"), QFileDevice::WriteOwner));
        QVERIFY(QFile::exists(config.configPath() + QStringLiteral("sync-exclude.lst")));
        QCOMPARE(config.excludeFile(ConfigFile::UserList), config.configPath() + QStringLiteral("exclude.lst"));
    }

    void unknownScopeGivesNothing()
    {
        // The failed assertion is expected as a critical message; the call then has to return an
        // empty path.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("ASSERT")));
        QVERIFY(ConfigFile().excludeFile(static_cast<ConfigFile::Scope>(2)).isEmpty());
    }

    void defaultExcludeFilePaths_data()
    {
        QTest::addColumn<QString>("userFileName"); // empty: the user has no list
        QTest::addColumn<QByteArray>("userList");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expected");
        // The installed list alone.
        QTest::newRow("system: editor backup") << QString() << QByteArray() << "notes.txt~" << int(ExclusionList);
        // The two kinds of match are told apart: leftovers such as unfinished downloads and office
        // lock files are excluded without a warning, editor backups as an ordinary exclusion.
        QTest::newRow("system: download in progress") << QString() << QByteArray() << "docs/.report.pdf.~1a2b" << int(ExclusionListNoWarning);
        QTest::newRow("system: office lock") << QString() << QByteArray() << "~$budget.xlsx" << int(ExclusionListNoWarning);
        QTest::newRow("system: editor autosave") << QString() << QByteArray() << "#notes.txt#" << int(ExclusionList);
        // The test passes every path as a file, so a pattern meant for directories does not apply
        // even though the name fits.
        QTest::newRow("system: trash directory") << QString() << QByteArray() << ".Trash-1000" << int(ExclusionNone); // directories only
        QTest::newRow("system: ordinary file") << QString() << QByteArray() << "docs/report.pdf" << int(ExclusionNone);
        // The user's list is read after it: it adds patterns and can take the
        // installed ones back.
        QTest::newRow("user adds") << "sync-exclude.lst" << QByteArray("*.bak\n") << "a.bak" << int(ExclusionList);
        // A leading "[" takes back the pattern behind it. With "[*~" in the user's list,
        // notes.txt~ is no longer excluded; the next row shows that the other installed patterns
        // stay in force, as ~$budget.xlsx still matches.
        QTest::newRow("user removes") << "sync-exclude.lst" << QByteArray("[*~\n") << "notes.txt~" << int(ExclusionNone);
        QTest::newRow("user keeps the rest") << "sync-exclude.lst" << QByteArray("[*~\n") << "~$budget.xlsx" << int(ExclusionListNoWarning);
        // Without the current name, the older one is read.
        QTest::newRow("older name adds") << "exclude.lst" << QByteArray("*.old\n") << "a.old" << int(ExclusionList);
        QTest::newRow("older name removes") << "exclude.lst" << QByteArray("[*~\n") << "notes.txt~" << int(ExclusionNone);
    }
    void defaultExcludeFilePaths()
    {
        QFETCH(QString, userFileName);
        QFETCH(QByteArray, userList);
        QFETCH(QString, path);
        QFETCH(int, expected);
        // The list has to be written before the paths are set up below, as a user list that does
        // not exist by then is not registered.
        if (!userFileName.isEmpty())
            writeFile(ConfigFile().configPath() + userFileName, userList);

        // Built anew for each row, so the patterns of one row cannot act on the next.
        ExcludedFiles excludes;
        ConfigFile::setupDefaultExcludeFilePaths(excludes);
        // Every registered list exists: a missing user list is not registered.
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(int(excludes.traversalPatternMatch(path, ItemTypeFile)), expected);
    }

    void systemListIsBesideTheBuiltPrograms()
    {
        // The build puts the installed list where programs in bin/ look for it.
        QVERIFY(QFileInfo(ConfigFile::excludeFileFromSystem()).isReadable());
    }
};

// geometry() creates widgets, which need a QApplication; the guiless variant of this macro would
// not provide one.
QTEST_MAIN(TestConfigFile)
#include "testconfigfile.moc"
