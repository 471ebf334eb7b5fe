/*
 * Checks the theme's fixed names and switches, its status texts, help addresses and icons, as the
 * application gets them from Theme::instance(). Qt Test runs the private slots one after another,
 * and a slot ending in _data supplies the rows for the slot of the same name. Nearly all tests
 * share the one theme object, with its mono icon switch and icon cache, so tests that depend on
 * these set them first. Icons are compared by rendering them to images.
 */
#include "corvanetheme.h"
#include "syncresult.h"
#include "theme.h"

#include <QApplication>
#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

using namespace LNT;

class TestTheme : public QObject
{
    Q_OBJECT

private slots:
    void instanceIsTheMakersTheme()
    {
        Theme *theme = Theme::instance();
        QVERIFY(qobject_cast<CorvaneTheme *>(theme));
        // A second call must return the same object, since tests and application change its state
        // through instance().
        QCOMPARE(Theme::instance(), theme);
        QCOMPARE(theme->appName(), QStringLiteral("Nimbra"));
        QCOMPARE(theme->appClientName(), QStringLiteral("Nimbra_client"));
        QCOMPARE(theme->configFileName(), QStringLiteral("Nimbra.cfg"));
        QCOMPARE(theme->webDavPath(), QStringLiteral("remote.php/webdav/"));
        QCOMPARE(theme->webDavPathNonShib(), QStringLiteral("remote.php/nonshib-webdav/"));
        // The same version text is expected in versionSwitchOutput(), so both places change
        // together.
        QCOMPARE(theme->version(), QStringLiteral("3.3.5 (build 20220608)"));
        QCOMPARE(theme->defaultClientFolder(), theme->appName());
        QCOMPARE(theme->newBigFolderSizeLimit(), qint64(500));
        QVERIFY(!theme->forceSystemNetworkProxy());
        // The switches the maker overrides.
        QVERIFY(!theme->deltaSynchronizationAvailable());
        QVERIFY(!theme->userGroupSharing());
        QVERIFY(theme->wizardHideExternalStorageConfirmationCheckbox());
    }

    // What each sync state shows: the header text and the state picture.
    void statusHeaderText_data()
    {
        // The status is a plain int so that rows can hold values outside the enumeration.
        // syncStateIconNames() runs on this table too and reads the icon column instead of the
        // text.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        QTest::newRow("undefined") << 0 << "Status undefined" << "state-information";
        QTest::newRow("not yet started") << 1 << "Waiting to start sync" << "state-sync";
        QTest::newRow("preparing") << 2 << "Preparing to sync" << "state-ok";
        QTest::newRow("running") << 3 << "Sync is running" << "state-sync";
        QTest::newRow("abort requested") << 4 << "Aborting..." << "state-pause";
        QTest::newRow("success") << 5 << "Sync Success" << "state-ok";
        QTest::newRow("success with ignored files") << 6 << "Sync Success, some files were ignored." << "state-information";
        QTest::newRow("error") << 7 << "Sync Error" << "state-error";
        QTest::newRow("setup error") << 8 << "Setup Error" << "state-error";
        QTest::newRow("sync paused") << 9 << "Sync is paused" << "state-pause";
        // QString() is a null string, not merely an empty one, and the test tells them apart. Such
        // a value has no text but still gets the error picture.
        QTest::newRow("out of range") << 10 << QString() << "state-error";
        QTest::newRow("negative") << -1 << QString() << "state-error";
    }
    void statusHeaderText()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        const QString result = Theme::instance()->statusHeaderText(static_cast<SyncResult::Status>(status));
        QCOMPARE(result, text);
        // QString's comparison treats null and empty as equal, so the line above would accept ""
        // for a null string.
        QCOMPARE(result.isNull(), text.isNull());
    }

    void versionSwitchOutput()
    {
        const QString output = Theme::instance()->versionSwitchOutput();
        const QStringList lines = output.split(QLatin1Char('\n'));
        // Splitting keeps empty parts, so the newline after the third line yields a fourth, empty
        // entry. A missing or doubled final newline changes the count.
        QCOMPARE(lines.size(), 4); // three lines, each ended by a newline
        QCOMPARE(lines.at(0), QStringLiteral("Nimbra version 3.3.5 (build 20220608)"));
        // qVersion() is the library loaded at run time and QT_VERSION_STR the one compiled
        // against; they may differ.
        QCOMPARE(lines.at(1), QStringLiteral("Using Qt %1, built against Qt %2").arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)));
        QCOMPARE(lines.at(2), QStringLiteral("Using '%1'").arg(QSslSocket::sslLibraryVersionString()));
        QVERIFY(lines.at(3).isEmpty());
    }

    void conflictHelpUrl()
    {
        // The family's help address ends in "/"; a derived theme without it
        // must still get exactly one slash before the page.
        struct NoSlashTheme : CorvaneTheme {
            QString helpUrl() const override { return QStringLiteral("https://help.example/desktop"); }
            // The shipped theme's own answer is empty, as the last check shows. Naming Theme::
            // bypasses virtual dispatch and reaches the base implementation, which builds the
            // address from the helpUrl() overridden here.
            QString conflictHelpUrl() const override { return Theme::conflictHelpUrl(); }
        } noSlash;
        QCOMPARE(noSlash.conflictHelpUrl(), QStringLiteral("https://help.example/desktop/conflicts.html"));

        struct FamilyTheme : CorvaneTheme {
            QString helpUrl() const override { return Theme::helpUrl(); }
            QString conflictHelpUrl() const override { return Theme::conflictHelpUrl(); }
        } family;
        QVERIFY(family.helpUrl().endsWith(QStringLiteral("desktop/3.3/")));
        // The base address already ends in a slash, so a second one before the page would fail
        // this check.
        QVERIFY(family.conflictHelpUrl().endsWith(QStringLiteral("desktop/3.3/conflicts.html")));

        QVERIFY(Theme::instance()->conflictHelpUrl().isEmpty());
    }

    void oauthClientIdentity()
    {
        // Set at build time; both are plain letters and digits so that they
        // survive Basic authentication without escaping.
        const QRegularExpression alphanumeric(QStringLiteral("^[A-Za-z0-9]+$"));
        // The "+" needs at least one character, so an empty value fails too.
        QVERIFY(alphanumeric.match(Theme::instance()->oauthClientId()).hasMatch());
        QVERIFY(alphanumeric.match(Theme::instance()->oauthClientSecret()).hasMatch());
    }

    void syncStateIcons()
    {
        Theme *theme = Theme::instance();
        // The switch and the cache belong to the shared theme. Setting both here keeps the result
        // independent of tests that ran before.
        theme->setSystrayUseMonoIcons(false);
        theme->clearIconCache();

        // Runs through the states 0 to 9 and one value past them. The number is passed as the
        // message because the loop has no row name to show which status failed.
        for (int status = 0; status <= 10; ++status) {
            const QIcon icon = theme->syncStateIcon(static_cast<SyncResult::Status>(status));
            QVERIFY2(!icon.isNull(), qPrintable(QString::number(status)));
        }
        // A value outside the enumeration shows the error state.
        const QImage error = theme->syncStateIcon(SyncResult::Error).pixmap(32).toImage();
        const QImage outside = theme->syncStateIcon(static_cast<SyncResult::Status>(42)).pixmap(32).toImage();
        QCOMPARE(outside, error);
        // Without this, a theme that drew one picture for all states would pass the comparison
        // above.
        QVERIFY(theme->syncStateIcon(SyncResult::Success).pixmap(32).toImage() != error);
    }

    // Borrows the whole table; the text column is simply not fetched here.
    void syncStateIconNames_data() { statusHeaderText_data(); }
    void syncStateIconNames()
    {
        QFETCH(int, status);
        QFETCH(QString, icon);
        Theme *theme = Theme::instance();
        theme->setSystrayUseMonoIcons(false);
        const QImage expected = theme->newThemeIcon(icon, false).pixmap(32).toImage();
        // Two null images compare equal, so a missing picture would otherwise pass the next check.
        QVERIFY(!expected.isNull());
        QCOMPARE(theme->syncStateIcon(static_cast<SyncResult::Status>(status)).pixmap(32).toImage(), expected);
        // Each state's picture is its own, so a wrong choice shows.
        for (const char *other : { "state-information", "state-sync", "state-ok", "state-pause", "state-error" }) {
            if (icon != QLatin1String(other))
                QVERIFY(theme->newThemeIcon(QString::fromLatin1(other), false).pixmap(32).toImage() != expected);
        }
    }

    void alertBadgeOnlyInTray()
    {
        Theme *theme = Theme::instance();
        theme->setSystrayUseMonoIcons(false);
        // With an empty cache the badged tray icon is the first to be drawn, so a badge that
        // leaked into the cache would show up in the plain icon requested next.
        theme->clearIconCache();

        // The ok icon is green; the badge paints the lower right quarter red.
        const QImage tray = theme->syncStateIcon(SyncResult::Success, true, false, true).pixmap(64).toImage();
        // Asked after the tray icon: the badge must not have reached the cache.
        const QImage plain = theme->syncStateIcon(SyncResult::Success, false, false, true).pixmap(64).toImage();
        // A point inside the badge's circle, left of the "!".
        const QColor plainCorner = plain.pixelColor(40, 56);
        // In a 64 by 64 image the lower right quarter starts at 32, 32, so 40, 56 lies within it.
        const QColor trayCorner = tray.pixelColor(40, 56);
        QVERIFY(plainCorner.red() < 128);
        // High red alone would also accept white; the limit on green rules that out.
        QVERIFY(trayCorner.red() > 200 && trayCorner.green() < 80);
    }

    void monoSwitchAlwaysSignals()
    {
        Theme *theme = Theme::instance();
        QSignalSpy spy(theme, &Theme::systrayUseMonoIconsChanged);
        theme->setSystrayUseMonoIcons(true);
        // Sets the value it already has. Two signals are expected, so listeners may not take a
        // signal as proof of a change.
        theme->setSystrayUseMonoIcons(true);
        QCOMPARE(spy.count(), 2);
        // The second emission's first argument, which is the new value.
        QCOMPARE(spy.at(1).at(0).toBool(), true);
        QVERIFY(theme->systrayUseMonoIcons());

        // Mono tray icons are masks; the same icon outside the tray is not.
        QVERIFY(theme->syncStateIcon(SyncResult::Success, true).isMask());
        QVERIFY(!theme->syncStateIcon(SyncResult::Success, false).isMask());
        // Puts the shared theme back to colour icons. A failed check above returns before this
        // line, so icon tests must not rely on it and set the switch themselves.
        theme->setSystrayUseMonoIcons(false);
    }

    void missingIconIsNullAndSearchedAgain()
    {
        Theme *theme = Theme::instance();
        QVERIFY(theme->themeIcon(QStringLiteral("no-such-icon-anywhere")).isNull());
        // The second lookup runs after a failed one and must give the same null icon, not
        // something remembered from the first.
        QVERIFY(theme->themeIcon(QStringLiteral("no-such-icon-anywhere")).isNull());
        QVERIFY(theme->applicationIcon().isNull()); // no bitmap artwork is shipped
    }

    void hidpiFileName()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString logo = dir.filePath(QStringLiteral("logo.png"));
        const QString logo2x = dir.filePath(QStringLiteral("logo@2x.png"));

        QImage ratio1(4, 4, QImage::Format_ARGB32);
        QImage ratio2(4, 4, QImage::Format_ARGB32);
        // Both images have 4 by 4 pixels; only the device pixel ratio differs, and it decides
        // which file name is chosen.
        ratio2.setDevicePixelRatio(2.0);

        // Has to run before the file is created below: with no "@2x" file on disk the plain name
        // comes back, although "logo.png" itself does not exist either.
        QCOMPARE(Theme::hidpiFileName(logo, &ratio2), logo); // no @2x file yet
        QFile file(logo2x);
        // Opening for writing creates an empty file, which is enough, as just its presence counts
        // and not its content.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(Theme::hidpiFileName(logo, &ratio2), logo2x);
        // An image with ratio 1 keeps the plain name even though the "@2x" file now exists.
        QCOMPARE(Theme::hidpiFileName(logo, &ratio1), logo);
        // Without a dot there is no suffix to put "@2x" in front of, so the name is returned
        // unchanged.
        QCOMPARE(Theme::hidpiFileName(dir.filePath(QStringLiteral("nodot")), &ratio2), dir.filePath(QStringLiteral("nodot")));
    }

    void wizardBannerIsEmptyWithoutBackground()
    {
        // A banner with a size but nothing visible on it would not be null and would fail here.
        QVERIFY(Theme::instance()->wizardHeaderBanner().isNull());
    }
};

// Supplies main() and the application object, which must exist before pixmaps can be rendered. The
// moc output is included below because the Q_OBJECT class is declared in a source file, not a
// header.
QTEST_MAIN(TestTheme)
#include "testtheme.moc"
