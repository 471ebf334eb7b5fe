#pragma once

#include "nimbrasynclib.h"
#include "result.h"

#include <QLoggingCategory>
#include <QString>
#include <QVariant>

#include <chrono>
#include <memory>
#include <utility>

class ExcludedFiles;
class QHeaderView;
class QObject;
class QSettings;
class QWidget;

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcConfigFile)

/**
 * Typed access to the user's settings in "Nimbra.cfg", an INI file in the
 * configuration directory. Objects carry no state: create one wherever a
 * setting is needed. Getters never fail; some keys fall back to a read-only,
 * administrator-provided preferences file before their built-in default.
 */
class NIMBRASYNC_EXPORT ConfigFile
{
public:
    /// Which exclusion list a path is asked for.
    enum Scope {
        UserList = 0,
        SystemList = 1,
    };

    ConfigFile();

    /// Chooses the configuration directory, creating it when missing; true when taken.
    static bool setConfDir(const QString &value);

    /// The system-wide preferences file: NIMBRA_SYSTEM_PREFERENCES when set,
    /// else the one under /etc, unless a program chose another with the setter.
    static QString systemPreferencesFile();
    /// An empty path goes back to the default lookup.
    static void setSystemPreferencesFile(const QString &path);

    /// The configuration directory, always ending in "/".
    QString configPath() const;
    QString configFile() const;
    bool exists();

    /// The section of per-connection keys when no connection is named.
    QString defaultConnection() const;

    /// Copies the file to a dated name beside it, once per second, and returns that name.
    QString backup() const;

    /// A settings object on the configuration file, already inside the group.
    static std::unique_ptr<QSettings> settingsWithGroup(const QString &group, QObject *parent = nullptr);

    /// The configuration file's value, else the preferences file's, else the default.
    QVariant getValue(const QString &param, const QString &group = QString(), const QVariant &defaultValue = QVariant()) const;
    /// Writes a key at the top level, or in the section of a "section/key" name.
    void setValue(const QString &key, const QVariant &value);
    /// There is no policy store: the default comes back unchanged.
    QVariant getPolicySetting(const QString &policy, const QVariant &defaultValue = QVariant()) const;

    // A small store of values per group; an empty group is the default connection.
    void storeData(const QString &group, const QString &key, const QVariant &value);
    QVariant retrieveData(const QString &group, const QString &key) const;
    void removeData(const QString &group, const QString &key);
    bool dataExists(const QString &group, const QString &key) const;

    // General switches.
    bool optionalDesktopNotifications() const;
    void setOptionalDesktopNotifications(bool show);
    bool showInExplorerNavigationPane() const;
    void setShowInExplorerNavigationPane(bool show);
    bool moveToTrash() const;
    void setMoveToTrash(bool enable);
    bool darkTheme() const;
    void setDarkTheme(bool enable);
    QString language() const;
    void setLanguage(const QString &language);
    bool promptDeleteFiles() const;
    void setPromptDeleteFiles(bool prompt);
    bool monoIcons() const;
    void setMonoIcons(bool enable);
    bool crashReporter() const;
    void setCrashReporter(bool enable);
    bool showExperimentalOptions() const;
    QString updateChannel() const;
    void setUpdateChannel(const QString &channel);
    QString clientVersionString() const;
    void setClientVersionString(const QString &version);
    quint16 commPort() const;
    void setCommPort(quint16 port);
    int timeout() const;

    // Transfer tuning.
    qint64 chunkSize() const;
    qint64 maxChunkSize() const;
    qint64 minChunkSize() const;
    std::chrono::milliseconds targetChunkUploadDuration() const;
    bool deltaSyncEnabled() const;
    void setDeltaSyncEnabled(bool enabled);
    qint64 deltaSyncMinFileSize() const;
    void setDeltaSyncMinFileSize(qint64 bytes);
    /// Whether new big folders need confirmation, and the limit in megabytes.
    std::pair<bool, qint64> newBigFolderSizeLimit() const;
    void setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes);

    // Per-connection intervals, clamped to sane minimums with a warning.
    std::chrono::milliseconds remotePollInterval(const QString &connection = QString()) const;
    /// Refuses (with a warning) intervals below five seconds.
    void setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection = QString());
    std::chrono::milliseconds forceSyncInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds notificationRefreshInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds updateCheckInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds fullLocalDiscoveryInterval() const;
    /// A top-level value wins over the connection's own.
    bool skipUpdateCheck(const QString &connection = QString()) const;
    void setSkipUpdateCheck(bool skip, const QString &connection = QString());

    // Proxy. The password lives in the system keychain.
    int proxyType() const;
    QString proxyHostName() const;
    int proxyPort() const;
    bool proxyNeedsAuth() const;
    QString proxyUser() const;

    // Bandwidth limits.
    int useUploadLimit() const;
    void setUseUploadLimit(int value);
    int useDownloadLimit() const;
    void setUseDownloadLimit(int value);
    int uploadLimit() const;
    void setUploadLimit(int kbytes);
    int downloadLimit() const;
    void setDownloadLimit(int kbytes);

    // Logging, handed to the logger by the host.
    bool automaticLogDir() const;
    void setAutomaticLogDir(bool enabled);
    int minLogLevel() const;
    void setMinLogLevel(int level);
    /// Age after which old log files are removed; none means never.
    Optional<std::chrono::hours> automaticDeleteOldLogsAge() const;
    void setAutomaticDeleteOldLogsAge(Optional<std::chrono::hours> age);

    // Window and table-header state, keyed by the object name.
    void saveGeometry(QWidget *widget);
    void restoreGeometry(QWidget *widget);
    void saveGeometryHeader(QHeaderView *header);
    void restoreGeometryHeader(QHeaderView *header);

    // Client certificate of the host. The password lives in the system keychain.
    QString certificatePath() const;
    void setCertificatePath(const QString &path);

    /// Absolute path of an exclusion list; empty for an unknown scope.
    QString excludeFile(Scope scope, bool wisp = false) const;
    /// Absolute path of the list installed with the program, found or not.
    static QString excludeFileFromSystem(bool wisp = false);
    /// Registers the installed list and then, when there is one, the user's
    /// list; the caller reloads the lists afterwards.
    static void setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles);

    /// For the host; nothing in the libraries reads or writes it.
    static bool _askedUser;

private:
    std::chrono::milliseconds intervalValue(const QString &key, std::chrono::milliseconds defaultValue, const QString &connection) const;
    QString connectionGroup(const QString &connection) const;

    static QString _confDir;
};

} // namespace LNT
