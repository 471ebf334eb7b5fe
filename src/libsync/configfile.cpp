/*
 * Keeps the client's settings in an INI file, opening a fresh QSettings for almost every call, so
 * what lasts between calls is a few static paths. Reads take one of three routes: getValue layers
 * the user's file over the administrator's preferences and then the default, fileValue skips the
 * preferences, and intervalValue and retrieveData look in a connection's section of the user's
 * file. Writes go through setValue, storeData or a local QSettings and are synced before
 * returning. A custom directory has to be chosen with setConfDir before the first ConfigFile is
 * built, because the constructor already resolves the directory and may move an older one into
 * place.
 */
#include "configfile.h"

#include "asserts.h"
#include "excludedfiles.h"
#include "nimbrabranding.h"
#include "theme.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

namespace LNT {

Q_LOGGING_CATEGORY(lcConfigFile, "sync.configfile", QtInfoMsg)

using namespace std::chrono_literals;

namespace {
    // General switches.
    const QString optionalDesktopNotificationsC = QStringLiteral("optionalDesktopNotifications");
    // These strings are the key names inside users' existing files. Renaming one makes the stored
    // value invisible, and the getter falls back to its default.
    const QString showInExplorerNavigationPaneC = QStringLiteral("showInExplorerNavigationPane");
    const QString moveToTrashC = QStringLiteral("moveToTrash");
    const QString darkThemeC = QStringLiteral("darkTheme");
    const QString languageC = QStringLiteral("language");
    const QString promptDeleteC = QStringLiteral("promptDeleteAllFiles");
    const QString monoIconsC = QStringLiteral("monoIcons");
    const QString crashReporterC = QStringLiteral("crashReporter");
    const QString showExperimentalOptionsC = QStringLiteral("showExperimentalOptions");
    const QString updateChannelC = QStringLiteral("updateChannel");
    const QString clientVersionC = QStringLiteral("clientVersion");
    const QString commPortC = QStringLiteral("commPort");
    const QString timeoutC = QStringLiteral("timeout");

    // Transfer tuning.
    const QString chunkSizeC = QStringLiteral("chunkSize");
    const QString maxChunkSizeC = QStringLiteral("maxChunkSize");
    const QString minChunkSizeC = QStringLiteral("minChunkSize");
    const QString targetChunkUploadDurationC = QStringLiteral("targetChunkUploadDuration");
    // A slash in a key selects an INI section: this one is stored as "enabled" under [DeltaSync],
    // without any beginGroup call.
    const QString deltaSyncEnabledC = QStringLiteral("DeltaSync/enabled");
    const QString deltaSyncMinFileSizeC = QStringLiteral("DeltaSync/minFileSize");
    const QString newBigFolderSizeLimitC = QStringLiteral("newBigFolderSizeLimit");
    const QString useNewBigFolderSizeLimitC = QStringLiteral("useNewBigFolderSizeLimit");

    // Per-connection intervals.
    const QString remotePollIntervalC = QStringLiteral("remotePollInterval");
    // The interval keys are looked up inside a connection's section, not at the top level, and
    // hold milliseconds.
    const QString forceSyncIntervalC = QStringLiteral("forceSyncInterval");
    const QString notificationRefreshIntervalC = QStringLiteral("notificationRefreshInterval");
    const QString updateCheckIntervalC = QStringLiteral("updateCheckInterval");
    const QString fullLocalDiscoveryIntervalC = QStringLiteral("fullLocalDiscoveryInterval");
    const QString skipUpdateCheckC = QStringLiteral("skipUpdateCheck");

    // Proxy and bandwidth.
    const QString proxyTypeC = QStringLiteral("Proxy/type");
    const QString proxyHostC = QStringLiteral("Proxy/host");
    const QString proxyPortC = QStringLiteral("Proxy/port");
    const QString proxyNeedsAuthC = QStringLiteral("Proxy/needsAuth");
    const QString proxyUserC = QStringLiteral("Proxy/user");
    const QString useUploadLimitC = QStringLiteral("BWLimit/useUploadLimit");
    const QString useDownloadLimitC = QStringLiteral("BWLimit/useDownloadLimit");
    const QString uploadLimitC = QStringLiteral("BWLimit/uploadLimit");
    const QString downloadLimitC = QStringLiteral("BWLimit/downloadLimit");

    // Logging.
    const QString automaticLogDirC = QStringLiteral("logToTemporaryLogDir");
    const QString minLogLevelC = QStringLiteral("minLogLevel");
    const QString deleteOldLogsAfterHoursC = QStringLiteral("temporaryLogDirDeleteOldLogsAfterHours");

    const QString geometryC = QStringLiteral("geometry");
    const QString certPathC = QStringLiteral("http_certificatePath");

    const QString excludeFileNameC = QStringLiteral("sync-exclude.lst");
    const QString wispExcludeFileNameC = QStringLiteral("wisp-exclude.lst");
    // Tried for the user's list only when the newer name cannot be read; see excludeFile.
    const QString legacyExcludeFileNameC = QStringLiteral("exclude.lst");

    // The maker's former product name: its configuration directory is moved
    // into place on first use.
    const QString formerProductNameC = QStringLiteral("Corvane Drive");

    // Last choice in systemPreferencesFile, after the programmatic override and the environment
    // variable.
    const QString defaultSystemPreferencesFileC = QStringLiteral("/etc/nimbra/Nimbra.conf");
    const char systemPreferencesEnvironmentC[] = "NIMBRA_SYSTEM_PREFERENCES";

    constexpr auto defaultRemotePollInterval = 30s;
    // A stored poll interval under this floor falls back to the 30 second default, whereas the two
    // minimums below are themselves used as the replacement value.
    constexpr auto minimumRemotePollInterval = 5s;
    constexpr auto defaultForceSyncInterval = 2h;
    constexpr auto defaultNotificationRefreshInterval = 5min;
    constexpr auto minimumNotificationRefreshInterval = 1min;
    constexpr auto defaultUpdateCheckInterval = 1h;
    constexpr auto minimumUpdateCheckInterval = 5min;
    constexpr auto defaultFullLocalDiscoveryInterval = 1h;
    constexpr auto defaultTargetChunkUploadDuration = 1min;
    constexpr auto defaultDeleteOldLogsAge = 4h;

    // Holds the path given to setSystemPreferencesFile. It is returned by reference so that the
    // setter can assign through it, and as a local static it is constructed on first use.
    QString &systemPreferencesOverride()
    {
        static QString path;
        return path;
    }

    // Filled by the first settingsWithGroup call and kept for the rest of the process.
    QString &settingsWithGroupPath()
    {
        static QString path;
        return path;
    }
}

// Shared by all instances. Empty until setConfDir succeeds or configPath fills in the platform's
// default location.
QString ConfigFile::_confDir;
bool ConfigFile::_askedUser = false;

// Runs for each object created, but the migration is attempted only while the configuration file
// does not exist. The application name must be set before exists(), since that call reaches
// configPath, which derives the default directory from the name and then keeps it.
ConfigFile::ConfigFile()
{
    // The default configuration location depends on the application name.
    QCoreApplication::setApplicationName(Theme::instance()->appNameGUI());
    // Applies to QSettings objects created elsewhere without an explicit format; the ones in this
    // class name the INI format themselves.
    QSettings::setDefaultFormat(QSettings::IniFormat);

    if (!exists()) {
        const QString currentDir = QFileInfo(configFile()).dir().path();
        QString formerDir = currentDir;
        // Derives the old location by swapping the product name in the path, so ".config/Nimbra"
        // becomes ".config/Corvane Drive". A path without "Nimbra" stays equal to currentDir, and
        // the check below then skips the move.
        formerDir.replace(QStringLiteral("Nimbra"), formerProductNameC);
        if (formerDir != currentDir && QFileInfo(formerDir).isDir()) {
            // A failed move leaves both directories as they were; nothing to report.
            QDir().rename(formerDir, currentDir);
        }
    }
}

// Leaves the current directory untouched and returns false when the value is empty, names
// something that is not a directory, or cannot be created.
bool ConfigFile::setConfDir(const QString &value)
{
    if (value.isEmpty())
        return false;

    QFileInfo info(value);
    if (!info.exists())
        QDir().mkpath(value);
    // QFileInfo caches what it learned before mkpath ran; without the refresh a directory just
    // created could still be reported as missing.
    info.refresh();
    if (info.exists() && info.isDir()) {
        // Stored as an absolute path so that a later change of working directory does not move the
        // configuration.
        const QString dirPath = info.absoluteFilePath();
        qCInfo(lcConfigFile) << "Using custom config dir " << dirPath;
        _confDir = dirPath;
        return true;
    }
    return false;
}

// Evaluated again on each getValue call, so a changed override or environment variable takes
// effect at the next read.
QString ConfigFile::systemPreferencesFile()
{
    if (!systemPreferencesOverride().isEmpty())
        return systemPreferencesOverride();
    const QString fromEnvironment = qEnvironmentVariable(systemPreferencesEnvironmentC);
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return defaultSystemPreferencesFileC;
}

void ConfigFile::setSystemPreferencesFile(const QString &path)
{
    systemPreferencesOverride() = path;
}

// Although const, it fills the static directory on first use, and later calls reuse that value
// even if the application name changes. The slash is added to a copy, so _confDir itself may lack
// one.
QString ConfigFile::configPath() const
{
    if (_confDir.isEmpty())
        _confDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QString dir = _confDir;
    if (!dir.endsWith(QLatin1Char('/')))
        dir.append(QLatin1Char('/'));
    return dir;
}

QString ConfigFile::configFile() const
{
    return configPath() + Theme::instance()->configFileName();
}

bool ConfigFile::exists()
{
    return QFile::exists(configFile());
}

// This name is also a section title in the file: if the theme's application name changes, values
// stored under the old section are no longer found.
QString ConfigFile::defaultConnection() const
{
    return Theme::instance()->appName();
}

// Without this substitution an empty name would make beginGroup address the top level, mixing
// per-connection keys with the general ones.
QString ConfigFile::connectionGroup(const QString &connection) const
{
    return connection.isEmpty() ? defaultConnection() : connection;
}

// The name is the configuration path plus ".backup_", date and time to the second, and "_" with
// the client version stored in the file. When no version is stored, that last part, underscore
// included, is left out.
QString ConfigFile::backup() const
{
    const QString baseFile = configFile();
    QString version = clientVersionString();
    if (!version.isEmpty())
        version.prepend(QLatin1Char('_'));
    const QString backupFile = QStringLiteral("%1.backup_%2%3")
                                   .arg(baseFile)
                                   .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")))
                                   .arg(version);

    // A backup already made in the same second is kept as it is.
    if (!QFile::exists(backupFile))
        QFile::copy(baseFile, backupFile);
    return backupFile;
}

// The path is resolved only once, so setConfDir has to be called before the first use; a later
// change of directory does not reach the objects made here. Building a ConfigFile for the lookup
// also runs the constructor's migration.
std::unique_ptr<QSettings> ConfigFile::settingsWithGroup(const QString &group, QObject *parent)
{
    QString &path = settingsWithGroupPath();
    if (path.isEmpty())
        path = ConfigFile().configFile();
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat, parent);
    settings->beginGroup(group);
    return settings;
}

// Resolves from the weakest source to the strongest: the default is passed to the preferences
// lookup, and that result becomes the default for the user's file. With moveToTrash=false in the
// preferences and no user entry, a default of true yields false; a user entry of true wins again.
QVariant ConfigFile::getValue(const QString &param, const QString &group, const QVariant &defaultValue) const
{
    QVariant systemSetting;
    {
        QSettings systemSettings(systemPreferencesFile(), QSettings::IniFormat);
        if (!group.isEmpty())
            systemSettings.beginGroup(group);
        systemSetting = systemSettings.value(param, defaultValue);
    }

    QSettings settings(configFile(), QSettings::IniFormat);
    if (!group.isEmpty())
        settings.beginGroup(group);
    return settings.value(param, systemSetting);
}

// Writes only to the user's file, never to the preferences file. sync() flushes the change to disk
// before returning rather than leaving it to a later event loop pass.
void ConfigFile::setValue(const QString &key, const QVariant &value)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QVariant ConfigFile::getPolicySetting(const QString &, const QVariant &defaultValue) const
{
    return defaultValue;
}

void ConfigFile::storeData(const QString &group, const QString &key, const QVariant &value)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(group));
    settings.setValue(key, value);
    settings.sync();
}

// Returns an invalid QVariant when the key is missing, and does not consult the preferences file.
QVariant ConfigFile::retrieveData(const QString &group, const QString &key) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(group));
    return settings.value(key);
}

// QSettings::remove also deletes keys nested below the given one, and an empty key clears the
// entire group, so callers should pass a concrete key.
void ConfigFile::removeData(const QString &group, const QString &key)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(group));
    settings.remove(key);
    settings.sync();
}

// Tells a stored but empty value apart from a missing one, which retrieveData followed by
// toString() cannot do.
bool ConfigFile::dataExists(const QString &group, const QString &key) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(group));
    return settings.contains(key);
}

namespace {
    // Reads one key from the configuration file alone.
    QVariant fileValue(const QString &file, const QString &key, const QVariant &defaultValue)
    {
        // Used for settings that an administrator's preferences file does not influence. The
        // default replaces only a missing key; a stored value that fails to convert gives the
        // type's zero value instead.
        QSettings settings(file, QSettings::IniFormat);
        return settings.value(key, defaultValue);
    }
}

bool ConfigFile::optionalDesktopNotifications() const
{
    return fileValue(configFile(), optionalDesktopNotificationsC, true).toBool();
}

void ConfigFile::setOptionalDesktopNotifications(bool show)
{
    setValue(optionalDesktopNotificationsC, show);
}

bool ConfigFile::showInExplorerNavigationPane() const
{
    return fileValue(configFile(), showInExplorerNavigationPaneC, false).toBool();
}

void ConfigFile::setShowInExplorerNavigationPane(bool show)
{
    setValue(showInExplorerNavigationPaneC, show);
}

// Goes through getValue, unlike the two switches above, so the preferences file can supply it when
// the user has made no choice.
bool ConfigFile::moveToTrash() const
{
    return getValue(moveToTrashC, QString(), true).toBool();
}

void ConfigFile::setMoveToTrash(bool enable)
{
    setValue(moveToTrashC, enable);
}

bool ConfigFile::darkTheme() const
{
    return getValue(darkThemeC, QString(), false).toBool();
}

void ConfigFile::setDarkTheme(bool enable)
{
    setValue(darkThemeC, enable);
}

QString ConfigFile::language() const
{
    // A list of UI languages read as text: its only entry, or nothing.
    const QStringList uiLanguages = QLocale::system().uiLanguages();
    const QString systemLanguage = uiLanguages.size() == 1 ? uiLanguages.first() : QString();
    return getValue(languageC, QString(), systemLanguage).toString();
}

void ConfigFile::setLanguage(const QString &language)
{
    setValue(languageC, language);
}

bool ConfigFile::promptDeleteFiles() const
{
    return fileValue(configFile(), promptDeleteC, true).toBool();
}

void ConfigFile::setPromptDeleteFiles(bool prompt)
{
    setValue(promptDeleteC, prompt);
}

bool ConfigFile::monoIcons() const
{
    return fileValue(configFile(), monoIconsC, false).toBool();
}

void ConfigFile::setMonoIcons(bool enable)
{
    setValue(monoIconsC, enable);
}

bool ConfigFile::crashReporter() const
{
    return fileValue(configFile(), crashReporterC, true).toBool();
}

void ConfigFile::setCrashReporter(bool enable)
{
    setValue(crashReporterC, enable);
}

bool ConfigFile::showExperimentalOptions() const
{
    return fileValue(configFile(), showExperimentalOptionsC, false).toBool();
}

QString ConfigFile::updateChannel() const
{
    QString defaultChannel = QStringLiteral("stable");
    const QString suffix = QStringLiteral(NIMBRA_VERSION_SUFFIX);
    // Compares prefixes, so a suffix such as "rc1" selects "beta" while one matching none of these
    // keeps "stable". This only picks the default: a channel stored by setUpdateChannel wins.
    for (const char *prerelease : { "daily", "nightly", "alpha", "rc", "beta" }) {
        if (suffix.startsWith(QLatin1String(prerelease))) {
            defaultChannel = QStringLiteral("beta");
            break;
        }
    }
    return fileValue(configFile(), updateChannelC, defaultChannel).toString();
}

void ConfigFile::setUpdateChannel(const QString &channel)
{
    setValue(updateChannelC, channel);
}

QString ConfigFile::clientVersionString() const
{
    return fileValue(configFile(), clientVersionC, QString()).toString();
}

void ConfigFile::setClientVersionString(const QString &version)
{
    setValue(clientVersionC, version);
}

// Gives 0 when the key is missing or not a number. The cast keeps the low 16 bits, so a
// hand-edited 70000 reads as 4464.
quint16 ConfigFile::commPort() const
{
    return static_cast<quint16>(fileValue(configFile(), commPortC, 0).toUInt());
}

void ConfigFile::setCommPort(quint16 port)
{
    setValue(commPortC, static_cast<int>(port));
}

int ConfigFile::timeout() const
{
    return fileValue(configFile(), timeoutC, 300).toInt();
}

// The chunk sizes default to 10,000,000, with 1,000,000 as minimum and 100,000,000 as maximum.
// Each is read on its own and none is checked against the others, so the order between them is up
// to whoever uses them.
qint64 ConfigFile::chunkSize() const
{
    return fileValue(configFile(), chunkSizeC, qlonglong(10000000)).toLongLong();
}

qint64 ConfigFile::maxChunkSize() const
{
    return fileValue(configFile(), maxChunkSizeC, qlonglong(100000000)).toLongLong();
}

qint64 ConfigFile::minChunkSize() const
{
    return fileValue(configFile(), minChunkSizeC, qlonglong(1000000)).toLongLong();
}

// Stored as a count of milliseconds; the one-minute default is therefore passed as 60000.
std::chrono::milliseconds ConfigFile::targetChunkUploadDuration() const
{
    return std::chrono::milliseconds(
        fileValue(configFile(), targetChunkUploadDurationC, qlonglong(std::chrono::milliseconds(defaultTargetChunkUploadDuration).count())).toLongLong());
}

bool ConfigFile::deltaSyncEnabled() const
{
    return fileValue(configFile(), deltaSyncEnabledC, false).toBool();
}

void ConfigFile::setDeltaSyncEnabled(bool enabled)
{
    setValue(deltaSyncEnabledC, enabled);
}

// The default is 10 * 1024 * 1024 = 10485760 bytes.
qint64 ConfigFile::deltaSyncMinFileSize() const
{
    return fileValue(configFile(), deltaSyncMinFileSizeC, qlonglong(10 * 1024 * 1024)).toLongLong();
}

void ConfigFile::setDeltaSyncMinFileSize(qint64 bytes)
{
    setValue(deltaSyncMinFileSizeC, bytes);
}

// A negative limit means no limit: -1 gives { false, 0 } whatever the switch says, while 500 gives
// 500 together with the stored switch, which defaults to true. Clamping to 0 spares callers a
// negative size.
std::pair<bool, qint64> ConfigFile::newBigFolderSizeLimit() const
{
    const qint64 defaultLimit = Theme::instance()->newBigFolderSizeLimit();
    const qint64 limit = getValue(newBigFolderSizeLimitC, QString(), defaultLimit).toLongLong();
    const bool use = limit >= 0 && getValue(useNewBigFolderSizeLimitC, QString(), true).toBool();
    return { use, qMax<qint64>(0, limit) };
}

// The number is stored even when the box is unchecked, so it is still there when the limit is
// switched on again.
void ConfigFile::setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes)
{
    setValue(newBigFolderSizeLimitC, mbytes);
    setValue(useNewBigFolderSizeLimitC, isChecked);
}

// Returns the stored number unchecked, including zero, negative values, and 0 for text that is not
// a number. Enforcing a minimum is left to the callers, and the preferences file is not consulted.
std::chrono::milliseconds ConfigFile::intervalValue(const QString &key, std::chrono::milliseconds defaultValue, const QString &connection) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(connection));
    return std::chrono::milliseconds(settings.value(key, qlonglong(defaultValue.count())).toLongLong());
}

// Too small a value is replaced by the default, not raised to the minimum: 3000 ms becomes 30000
// ms, while exactly 5000 ms is kept.
std::chrono::milliseconds ConfigFile::remotePollInterval(const QString &connection) const
{
    auto interval = intervalValue(remotePollIntervalC, defaultRemotePollInterval, connection);
    if (interval < minimumRemotePollInterval) {
        qCWarning(lcConfigFile) << "Remote Interval is less than 5 seconds, reverting to"
                                << std::chrono::milliseconds(defaultRemotePollInterval).count();
        interval = defaultRemotePollInterval;
    }
    return interval;
}

// A refused interval leaves the previously stored one in force. The limit matches the one in
// remotePollInterval, so an accepted value is read back unchanged.
void ConfigFile::setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection)
{
    if (interval < minimumRemotePollInterval) {
        qCWarning(lcConfigFile) << "Remote Poll interval of " << interval.count() << " is below five seconds.";
        return;
    }
    storeData(connection, remotePollIntervalC, qlonglong(interval.count()));
}

// The floor here is the same connection's effective poll interval rather than a constant. With a
// 30 s poll a stored 10 s becomes 30 s, and with a 3 h poll even the 2 h default is raised to 3 h.
std::chrono::milliseconds ConfigFile::forceSyncInterval(const QString &connection) const
{
    const auto pollInterval = remotePollInterval(connection);
    auto interval = intervalValue(forceSyncIntervalC, defaultForceSyncInterval, connection);
    if (interval < pollInterval) {
        qCWarning(lcConfigFile) << "Force sync interval is less than the remote poll inteval, reverting to" << pollInterval.count();
        interval = pollInterval;
    }
    return interval;
}

// Raised to the minimum when too small: 20000 ms becomes 60000 ms.
std::chrono::milliseconds ConfigFile::notificationRefreshInterval(const QString &connection) const
{
    auto interval = intervalValue(notificationRefreshIntervalC, defaultNotificationRefreshInterval, connection);
    if (interval < minimumNotificationRefreshInterval) {
        qCWarning(lcConfigFile) << "Notification refresh interval smaller than one minute, setting to one minute";
        interval = minimumNotificationRefreshInterval;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::updateCheckInterval(const QString &connection) const
{
    auto interval = intervalValue(updateCheckIntervalC, defaultUpdateCheckInterval, connection);
    if (interval < minimumUpdateCheckInterval) {
        qCWarning(lcConfigFile) << "Update check interval less than five minutes, resetting to 5 minutes";
        interval = minimumUpdateCheckInterval;
    }
    return interval;
}

// Read from the default connection's section whichever connection is in use, and returned without
// a lower bound.
std::chrono::milliseconds ConfigFile::fullLocalDiscoveryInterval() const
{
    return intervalValue(fullLocalDiscoveryIntervalC, defaultFullLocalDiscoveryInterval, QString());
}

// The connection's result serves as the default for the top-level lookup. The order is therefore:
// top level in the user's file, top level in the preferences, the connection's section in the
// user's file, the same section in the preferences, then false.
bool ConfigFile::skipUpdateCheck(const QString &connection) const
{
    const QString group = connectionGroup(connection);
    const QVariant inConnection = getValue(skipUpdateCheckC, group, false);
    const QVariant atTopLevel = getValue(skipUpdateCheckC, QString(), inConnection);
    return getPolicySetting(skipUpdateCheckC, atTopLevel).toBool();
}

// Writes to the connection's section, so it has no visible effect while a top-level value exists
// in either file.
void ConfigFile::setSkipUpdateCheck(bool skip, const QString &connection)
{
    storeData(connection, skipUpdateCheckC, skip);
}

// A theme that forces the system proxy overrides both files; the stored type is not even read.
int ConfigFile::proxyType() const
{
    if (Theme::instance()->forceSystemNetworkProxy())
        return 0; // QNetworkProxy::DefaultProxy
    return getValue(proxyTypeC, QString(), 0).toInt();
}

QString ConfigFile::proxyHostName() const
{
    return getValue(proxyHostC).toString();
}

int ConfigFile::proxyPort() const
{
    return getValue(proxyPortC, QString(), 0).toInt();
}

bool ConfigFile::proxyNeedsAuth() const
{
    return getValue(proxyNeedsAuthC, QString(), false).toBool();
}

QString ConfigFile::proxyUser() const
{
    return getValue(proxyUserC).toString();
}

// Kept as an int and handed back as stored. The switch and the limit are separate keys, so
// changing one leaves the other as it was.
int ConfigFile::useUploadLimit() const
{
    return getValue(useUploadLimitC, QString(), 0).toInt();
}

void ConfigFile::setUseUploadLimit(int value)
{
    setValue(useUploadLimitC, value);
}

int ConfigFile::useDownloadLimit() const
{
    return getValue(useDownloadLimitC, QString(), 0).toInt();
}

void ConfigFile::setUseDownloadLimit(int value)
{
    setValue(useDownloadLimitC, value);
}

int ConfigFile::uploadLimit() const
{
    return getValue(uploadLimitC, QString(), 10).toInt();
}

void ConfigFile::setUploadLimit(int kbytes)
{
    setValue(uploadLimitC, kbytes);
}

int ConfigFile::downloadLimit() const
{
    return getValue(downloadLimitC, QString(), 80).toInt();
}

void ConfigFile::setDownloadLimit(int kbytes)
{
    setValue(downloadLimitC, kbytes);
}

bool ConfigFile::automaticLogDir() const
{
    return fileValue(configFile(), automaticLogDirC, true).toBool();
}

void ConfigFile::setAutomaticLogDir(bool enabled)
{
    setValue(automaticLogDirC, enabled);
}

int ConfigFile::minLogLevel() const
{
    return fileValue(configFile(), minLogLevelC, 0).toInt();
}

void ConfigFile::setMinLogLevel(int level)
{
    setValue(minLogLevelC, level);
}

// A missing key and a disabled one differ: missing gives 4 hours, while 0, -1 or unreadable text
// gives none. A stored 6 gives 6 hours.
Optional<std::chrono::hours> ConfigFile::automaticDeleteOldLogsAge() const
{
    const QVariant value = fileValue(configFile(), deleteOldLogsAfterHoursC, QVariant());
    if (!value.isValid())
        return defaultDeleteOldLogsAge;
    const int hours = value.toInt(); // not a number counts as 0
    if (hours < 1)
        return {};
    return std::chrono::hours(hours);
}

// None is written as -1 instead of removing the key, because a missing key would bring the 4 hour
// default back.
void ConfigFile::setAutomaticDeleteOldLogsAge(Optional<std::chrono::hours> age)
{
    setValue(deleteOldLogsAfterHoursC, age ? qlonglong(age->count()) : qlonglong(-1));
}

// The object name becomes the section title, so it has to be set beforehand, stay the same between
// runs and be unique among saved widgets and headers, which share the "geometry" key.
void ConfigFile::saveGeometry(QWidget *widget)
{
    ASSERT(!widget->objectName().isNull());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(widget->objectName());
    settings.setValue(geometryC, widget->saveGeometry());
    settings.sync();
}

// Reads through getValue, so the preferences file can provide an initial geometry. With nothing
// stored, Qt gets an empty array, rejects it and leaves the widget as it is.
void ConfigFile::restoreGeometry(QWidget *widget)
{
    widget->restoreGeometry(getValue(geometryC, widget->objectName()).toByteArray());
}

void ConfigFile::saveGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    ASSERT(!header->objectName().isEmpty());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(header->objectName());
    settings.setValue(geometryC, header->saveState());
    settings.sync();
}

// Must be called with the same object name as when saving. Unlike restoreGeometry it reads the
// user's file alone.
void ConfigFile::restoreGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    ASSERT(!header->objectName().isNull());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(header->objectName());
    header->restoreState(settings.value(geometryC).toByteArray());
}

QString ConfigFile::certificatePath() const
{
    // Earlier versions wrote the key at the top level but read it from the
    // default connection's section; accept a value from either.
    const QVariant topLevel = fileValue(configFile(), certPathC, QVariant());
    // Tests for presence rather than content, so an empty path stored at the top level still hides
    // the value in the section.
    if (topLevel.isValid())
        return topLevel.toString();
    return retrieveData(QString(), certPathC).toString();
}

// Writes at the top level, the place certificatePath checks first, so a new path takes precedence
// over one left in the connection's section.
void ConfigFile::setCertificatePath(const QString &path)
{
    setValue(certPathC, path);
}

QString ConfigFile::excludeFile(Scope scope, bool wisp) const
{
    const QString currentName = wisp ? wispExcludeFileNameC : excludeFileNameC;
    switch (scope) {
    case UserList: {
        // Picks the current name if readable, else the legacy "exclude.lst" if readable, else the
        // current name again. With only the legacy file present its path is returned; with
        // neither, the caller gets the path where a new list belongs.
        QFileInfo info(configPath() + currentName);
        if (!info.isReadable())
            info.setFile(configPath() + legacyExcludeFileNameC);
        if (!info.isReadable())
            info.setFile(configPath() + currentName);
        return info.absoluteFilePath();
    }
    case SystemList:
        return excludeFileFromSystem(wisp);
    }
    // Reached only by a value outside the enum, since both scopes return from the switch.
    ASSERT(false);
    return QString();
}

// The location is relative to the executable's directory, not the working directory; in a macOS
// bundle it is Contents/Resources.
QString ConfigFile::excludeFileFromSystem(bool wisp)
{
    const QString name = wisp ? wispExcludeFileNameC : excludeFileNameC;
    const QFileInfo info(QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/") + name);
    return info.absoluteFilePath();
}

void ConfigFile::setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles)
{
    const ConfigFile config;
    // The installed list first, so that the user's list can take its patterns back.
    const QString systemList = config.excludeFile(SystemList);
    qCInfo(lcConfigFile) << "Adding system ignore list to tidel:" << systemList;
    excludedFiles.addExcludeFilePath(systemList);

    const QString userList = config.excludeFile(UserList);
    // excludeFile returns a path even when the user has no list, so existence is checked here
    // before registering it.
    if (QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "Adding user defined ignore list to tidel:" << userList;
        excludedFiles.addExcludeFilePath(userList);
    }
}

} // namespace LNT
