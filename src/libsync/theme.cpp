#include "theme.h"

#include "corvanetheme.h"
#include "nimbrabranding.h"
#include "utility.h"
#include "version.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPaintDevice>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QSslSocket>
#include <QSvgRenderer>
#include <QtGlobal>

namespace LNT {

Q_LOGGING_CATEGORY(lcTheme, "sync.theme", QtInfoMsg)

namespace {
    const QString productWord = QStringLiteral("Nimbra");

    // Both icon builders render these sizes, in this order.
    const int iconSizes[] = { 16, 22, 32, 48, 64, 128, 256, 512, 1024 };

    QString cacheKey(const QString &name, const QString &flavor)
    {
        return name + QLatin1Char(',') + flavor;
    }
}

Theme *Theme::_instance = nullptr;

Theme *Theme::instance()
{
    if (!_instance) {
        _instance = new CorvaneTheme;
        _instance->_mono = false;
    }
    return _instance;
}

Theme::Theme()
    : QObject(nullptr)
{
}

Theme::~Theme() = default;

QString Theme::appNameGUI() const
{
    return productWord;
}

QString Theme::appName() const
{
    return productWord;
}

QString Theme::appClientName() const
{
    return productWord + QStringLiteral("_client");
}

QString Theme::configFileName() const
{
    return QStringLiteral("Nimbra.cfg");
}

QIcon Theme::syncStateIcon(SyncResultStatus::Status status, bool sysTray, bool, bool alert) const
{
    QString name;
    switch (static_cast<int>(status)) {
    case SyncResultStatus::Undefined:
    case SyncResultStatus::SuccessWithIgnored:
        name = QStringLiteral("state-information");
        break;
    case SyncResultStatus::NotYetStarted:
    case SyncResultStatus::SyncRunning:
        name = QStringLiteral("state-sync");
        break;
    case SyncResultStatus::SyncPrepare:
    case SyncResultStatus::Success:
        name = QStringLiteral("state-ok");
        break;
    case SyncResultStatus::SyncAbortRequested:
    case SyncResultStatus::SyncPaused:
        name = QStringLiteral("state-pause");
        break;
    default:
        name = QStringLiteral("state-error");
        break;
    }
    QIcon icon = newThemeIcon(name, sysTray);
    if (sysTray && alert)
        updateIconWithText(icon, QStringLiteral("!"));
    return icon;
}

QIcon Theme::folderDisabledIcon() const
{
    return newThemeIcon(QStringLiteral("state-pause"), false);
}

QIcon Theme::folderOfflineIcon(bool sysTray, bool) const
{
    return newThemeIcon(QStringLiteral("state-offline"), sysTray);
}

QIcon Theme::applicationIcon() const
{
    return themeIcon(QStringLiteral("nimbra-mac-icon"), false);
}

QString Theme::statusHeaderText(SyncResultStatus::Status status) const
{
    switch (static_cast<int>(status)) {
    case SyncResultStatus::Undefined:
        return QCoreApplication::translate("theme", "Status undefined");
    case SyncResultStatus::NotYetStarted:
        return QCoreApplication::translate("theme", "Waiting to start sync");
    case SyncResultStatus::SyncPrepare:
        return QCoreApplication::translate("theme", "Preparing to sync");
    case SyncResultStatus::SyncRunning:
        return QCoreApplication::translate("theme", "Sync is running");
    case SyncResultStatus::SyncAbortRequested:
        return QCoreApplication::translate("theme", "Aborting...");
    case SyncResultStatus::Success:
        return QCoreApplication::translate("theme", "Sync Success");
    case SyncResultStatus::SuccessWithIgnored:
        return QCoreApplication::translate("theme", "Sync Success, some files were ignored.");
    case SyncResultStatus::Error:
        return QCoreApplication::translate("theme", "Sync Error");
    case SyncResultStatus::SetupError:
        return QCoreApplication::translate("theme", "Setup Error");
    case SyncResultStatus::SyncPaused:
        return QCoreApplication::translate("theme", "Sync is paused");
    }
    return QString();
}

QString Theme::version() const
{
    return QStringLiteral(TIDEL_VERSION_STRING);
}

bool Theme::singleSyncFolder() const
{
    return false;
}

bool Theme::multiAccount() const
{
    return true;
}

QString Theme::helpUrl() const
{
    return QStringLiteral(NIMBRA_FAMILY_HELP_URL "desktop/%1.%2/").arg(TIDEL_VERSION_MAJOR).arg(TIDEL_VERSION_MINOR);
}

QString Theme::conflictHelpUrl() const
{
    QString base = helpUrl();
    if (base.isEmpty())
        return QString();
    if (!base.endsWith(QLatin1Char('/')))
        base.append(QLatin1Char('/'));
    return base + QStringLiteral("conflicts.html");
}

QString Theme::overrideServerUrl() const
{
    return QString();
}

QString Theme::forceConfigAuthType() const
{
    return QString();
}

QString Theme::defaultServerFolder() const
{
    return QStringLiteral("/");
}

QString Theme::defaultClientFolder() const
{
    return appName();
}

QString Theme::reservedText() const
{
    return QString();
}

QString Theme::systrayIconFlavor(bool mono, bool sysTrayMenuVisible) const
{
    if (!mono)
        return QStringLiteral("colored");
    if (sysTrayMenuVisible || Utility::hasDarkSystray())
        return QStringLiteral("white");
    return QStringLiteral("black");
}

QColor Theme::wizardHeaderTitleColor() const
{
    return QGuiApplication::palette().color(QPalette::Text);
}

QColor Theme::wizardHeaderBackgroundColor() const
{
    return QColor();
}

QPixmap Theme::wizardHeaderLogo() const
{
    return applicationIcon().pixmap(64, 64);
}

QPixmap Theme::wizardHeaderBanner() const
{
    const QColor background = wizardHeaderBackgroundColor();
    if (!background.isValid())
        return QPixmap();

    int width = 750;
    int height = 78;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const qreal factor = screen->logicalDotsPerInch() / 96.0;
        if (factor > 1.0) {
            width = qRound(width * factor);
            height = qRound(height * factor);
        }
    }
    QPixmap banner(width, height);
    banner.fill(background);
    return banner;
}

bool Theme::aboutShowCopyright() const
{
    return true;
}

void Theme::clearIconCache()
{
    _iconCache.clear();
}

QString Theme::updateCheckUrl() const
{
    return QStringLiteral(NIMBRA_FAMILY_UPDATE_URL "client/");
}

QString Theme::debugReporterUrl() const
{
    return QString();
}

bool Theme::deltaSynchronizationAvailable() const
{
    return true;
}

bool Theme::wizardSelectiveSyncDefaultNothing() const
{
    return false;
}

qint64 Theme::newBigFolderSizeLimit() const
{
    return 500;
}

bool Theme::wizardHideFolderSizeLimitCheckbox() const
{
    return false;
}

bool Theme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return false;
}

QString Theme::webDavPath() const
{
    return QStringLiteral("remote.php/webdav/");
}

QString Theme::webDavPathNonShib() const
{
    return QStringLiteral("remote.php/nonshib-webdav/");
}

bool Theme::linkSharing() const
{
    return true;
}

bool Theme::userGroupSharing() const
{
    return true;
}

bool Theme::forceSystemNetworkProxy() const
{
    return false;
}

Theme::UserIDType Theme::userIDType() const
{
    return UserIDUserName;
}

QString Theme::customUserID() const
{
    return QString();
}

QString Theme::userIDHint() const
{
    return QString();
}

QString Theme::wizardUrlPostfix() const
{
    return QString();
}

QString Theme::wizardUrlHint() const
{
    return QString();
}

QString Theme::quotaBaseFolder() const
{
    return QStringLiteral("/");
}

QString Theme::oauthClientId() const
{
    return QStringLiteral(NIMBRA_OAUTH_CLIENT_ID);
}

QString Theme::oauthClientSecret() const
{
    return QStringLiteral(NIMBRA_OAUTH_CLIENT_SECRET);
}

QString Theme::versionSwitchOutput() const
{
    QString text;
    text += appName() + QStringLiteral(" version ") + version() + QLatin1Char('\n');
    text += QStringLiteral("Using Qt ") + QString::fromLatin1(qVersion())
        + QStringLiteral(", built against Qt ") + QStringLiteral(QT_VERSION_STR) + QLatin1Char('\n');
    text += QStringLiteral("Using '") + QSslSocket::sslLibraryVersionString() + QStringLiteral("'\n");
    return text;
}

bool Theme::reservedFeatureEnabled() const
{
    return true;
}

bool Theme::noUnauthedRequests() const
{
    return false;
}

QIcon Theme::stateErrorIcon() const
{
    return newThemeIcon(QStringLiteral("state-error"), false);
}

bool Theme::systrayUseMonoIcons() const
{
    return _mono;
}

void Theme::setSystrayUseMonoIcons(bool mono)
{
    _mono = mono;
    emit systrayUseMonoIconsChanged(mono);
}

QIcon Theme::themeIcon(const QString &name, bool sysTray, bool sysTrayMenuVisible) const
{
    const QString flavor = sysTray ? systrayIconFlavor(_mono, sysTrayMenuVisible) : QStringLiteral("colored");
    const QString key = cacheKey(name, flavor);
    QIcon &cached = _iconCache[key];
    if (cached.isNull()) {
        if (QIcon::hasThemeIcon(name)) {
            // The platform's own icon is used as it is, without the mask flag.
            cached = QIcon::fromTheme(name);
            return cached;
        }

        const bool repaintForUbuntu = qEnvironmentVariable("DESKTOP_SESSION") == QLatin1String("ubuntu");
        for (int size : iconSizes) {
            const QString fileName = QStringLiteral(":/client/theme/%1/%2-%3.png").arg(flavor, name).arg(size);
            if (!QFile::exists(fileName))
                continue;
            QPixmap pixmap(fileName);
            if (repaintForUbuntu) {
                const QBitmap mask = pixmap.createMaskFromColor(Qt::white, Qt::MaskInColor);
                QPainter painter(&pixmap);
                painter.setPen(QColor(QStringLiteral("#dfdbd2")));
                painter.drawPixmap(pixmap.rect(), mask, mask.rect());
            }
            cached.addPixmap(pixmap);
        }
        if (cached.isNull()) {
            for (int size : iconSizes) {
                const QString fileName = QStringLiteral(":/client/resources/%1-%2.png").arg(name).arg(size);
                if (QFile::exists(fileName))
                    cached.addPixmap(QPixmap(fileName));
            }
        }
    }
    // Setting the flag on a null icon would make it non-null.
    if (!cached.isNull())
        cached.setIsMask(_mono && sysTray && !sysTrayMenuVisible);
    return cached;
}

QIcon Theme::newThemeIcon(const QString &name, bool sysTray, bool) const
{
    QString flavor = QStringLiteral("colored");
    if (sysTray && _mono)
        flavor = Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");

    QIcon &cached = _iconCache[cacheKey(name, flavor)];
    if (cached.isNull()) {
        const QString fileName = QStringLiteral(":/client/resources/icons/theme/mac/%1/%2.svg").arg(flavor, name);
        if (QFile::exists(fileName)) {
            QSvgRenderer renderer(fileName);
            for (int size : iconSizes) {
                QPixmap pixmap(size, size);
                pixmap.fill(Qt::transparent);
                QPainter painter(&pixmap);
                renderer.render(&painter);
                painter.end();
                cached.addPixmap(pixmap);
            }
        }
    }
    if (!cached.isNull())
        cached.setIsMask(_mono && sysTray);
    return cached;
}

void Theme::updateIconWithText(QIcon &icon, QString text) const
{
    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    for (const QSize &size : sizes) {
        QPixmap pixmap = icon.pixmap(size, QIcon::Normal, QIcon::Off);
        const int w = pixmap.width();
        const int h = pixmap.height();
        const QRect badge(QPoint(w - w / 2, h - w / 2), QPoint(w - 1, h - 1));

        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::red);
        painter.setBrush(Qt::red);
        painter.drawEllipse(badge);

        QFont font(QStringLiteral("Arial"));
        font.setPointSize(qMax(1, w / 2 - 2));
        font.setWeight(QFont::Bold);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, text);
        painter.end();

        icon.addPixmap(pixmap);
    }
}

QString Theme::hidpiFileName(const QString &fileName, QPaintDevice *device)
{
    qreal ratio = 1.0;
    if (device) {
        ratio = device->devicePixelRatioF();
    } else if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        ratio = screen->devicePixelRatio();
    }
    if (ratio <= 1.0)
        return fileName;

    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return fileName;
    QString candidate = fileName;
    candidate.insert(dot, QStringLiteral("@2x"));
    return QFile::exists(candidate) ? candidate : fileName;
}

} // namespace LNT
