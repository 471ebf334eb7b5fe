#pragma once

#include "nimbrasynclib.h"
#include "syncresultstatus.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QLoggingCategory>
#include <QObject>
#include <QPixmap>
#include <QString>

class QPaintDevice;

namespace LNT {

NIMBRASYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcTheme)

/**
 * The product's branding and build-time feature switches: names, the
 * configuration file name, the version text, WebDAV paths, the OAuth2 client
 * identity, addresses, wizard and sharing switches and the sync-state icons.
 *
 * Every value is virtual so that a product overrides what differs from the
 * family's defaults; instance() always hands out the maker's theme.
 */
class NIMBRASYNC_EXPORT Theme : public QObject
{
    Q_OBJECT
public:
    enum UserIDType {
        UserIDUserName = 0,
        UserIDEmail,
        UserIDCustom,
    };
    Q_ENUM(UserIDType)

    /// The one theme of the process, created on first use and never destroyed.
    static Theme *instance();

    ~Theme() override;

    virtual QString appNameGUI() const;
    /// Also the keychain service name and the default client folder.
    virtual QString appName() const;
    virtual QString appClientName() const;
    virtual QString configFileName() const;

    /// Icon of a sync state; the third argument is not used.
    virtual QIcon syncStateIcon(SyncResultStatus::Status status, bool sysTray = false, bool sysTrayMenuVisible = false, bool alert = false) const;
    virtual QIcon folderDisabledIcon() const;
    virtual QIcon folderOfflineIcon(bool sysTray = false, bool sysTrayMenuVisible = false) const;
    virtual QIcon applicationIcon() const;

    /// Header text of a sync state; empty for a value outside the enumeration.
    virtual QString statusHeaderText(SyncResultStatus::Status status) const;
    virtual QString version() const;

    virtual bool singleSyncFolder() const;
    virtual bool multiAccount() const;

    virtual QString helpUrl() const;
    virtual QString conflictHelpUrl() const;
    virtual QString overrideServerUrl() const;
    virtual QString forceConfigAuthType() const;
    virtual QString defaultServerFolder() const;
    virtual QString defaultClientFolder() const;
    virtual QString reservedText() const;

    /// "colored", or for one-colour icons "white" or "black" to suit the menu bar.
    virtual QString systrayIconFlavor(bool mono, bool sysTrayMenuVisible = false) const;

    virtual QColor wizardHeaderTitleColor() const;
    virtual QColor wizardHeaderBackgroundColor() const;
    virtual QPixmap wizardHeaderLogo() const;
    virtual QPixmap wizardHeaderBanner() const;
    virtual bool aboutShowCopyright() const;

    virtual void clearIconCache();

    virtual QString updateCheckUrl() const;
    virtual QString debugReporterUrl() const;
    virtual bool deltaSynchronizationAvailable() const;
    virtual bool wizardSelectiveSyncDefaultNothing() const;
    /// Size limit in megabytes above which a new server folder needs confirmation.
    virtual qint64 newBigFolderSizeLimit() const;
    virtual bool wizardHideFolderSizeLimitCheckbox() const;
    virtual bool wizardHideExternalStorageConfirmationCheckbox() const;

    virtual QString webDavPath() const;
    virtual QString webDavPathNonShib() const;

    virtual bool linkSharing() const;
    virtual bool userGroupSharing() const;
    virtual bool forceSystemNetworkProxy() const;

    virtual UserIDType userIDType() const;
    virtual QString customUserID() const;
    virtual QString userIDHint() const;
    virtual QString wizardUrlPostfix() const;
    virtual QString wizardUrlHint() const;
    virtual QString quotaBaseFolder() const;

    /// The client identity towards the OAuth2 token endpoint, set when the product is built.
    virtual QString oauthClientId() const;
    virtual QString oauthClientSecret() const;

    /// Product, Qt and SSL library versions, three lines for the version option.
    virtual QString versionSwitchOutput() const;
    virtual bool reservedFeatureEnabled() const;
    virtual bool noUnauthedRequests() const;
    virtual QIcon stateErrorIcon() const;

    bool systrayUseMonoIcons() const;
    /// Emits systrayUseMonoIconsChanged() even when the value stays the same.
    void setSystrayUseMonoIcons(bool mono);

    /// Icon from the platform's icon theme or from the bitmap sets; null when none exists.
    QIcon themeIcon(const QString &name, bool sysTray = false, bool sysTrayMenuVisible = false) const;
    /// Icon rendered from the vector set at every icon size; null when none exists.
    QIcon newThemeIcon(const QString &name, bool sysTray = false, bool sysTrayMenuVisible = false) const;
    /// Paints a red badge with the text into every size of the icon.
    void updateIconWithText(QIcon &icon, QString text) const;

    /// The "@2x" variant of an image file when the device (or screen) needs it and it exists.
    static QString hidpiFileName(const QString &fileName, QPaintDevice *device = nullptr);

signals:
    void systrayUseMonoIconsChanged(bool mono);

protected:
    Theme();

private:
    Q_DISABLE_COPY(Theme)

    bool _mono = false;
    mutable QHash<QString, QIcon> _iconCache;

    static Theme *_instance;
};

} // namespace LNT
