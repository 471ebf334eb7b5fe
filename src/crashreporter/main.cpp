// Nimbra_crash_reporter: started by the desktop program with the path of one
// crash dump; shows the crash-report dialog and ends when it is closed.

#include "commonutility.h"
#include "crashreporter.h"
#include "crashreporterendpoint.h"

#include <QApplication>
#include <QDebug>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

const char noDisplayMessage[] = "No display to show the crash-report dialog on: set DISPLAY or WAYLAND_DISPLAY to a running "
                                "display server.";

/// The platform plug-ins Qt will try, in its order: those of QT_QPA_PLATFORM
/// (several split by ";", each with ":options"); empty when it names none and Qt
/// takes its default. The command line cannot name one: it holds the dump only.
QStringList requestedPlatforms()
{
    QStringList platforms;
    for (const QString &entry : qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'), Qt::SkipEmptyParts))
        platforms << entry.section(QLatin1Char(':'), 0, 0).trimmed();
    platforms.removeAll(QString());
    return platforms;
}

/// Whether a platform can be found for the dialog, as far as the environment
/// tells before Qt looks: the window-system plug-ins (X11, Wayland, and Qt's
/// default, which is one of them) need the variable that names their display.
/// Other plug-ins (offscreen, a frame buffer) are left to Qt.
bool hasDisplayFor(const QStringList &platforms)
{
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_SOCKET");
    if (platforms.isEmpty())
        return x11 || wayland;
    return std::any_of(platforms.cbegin(), platforms.cend(), [&](const QString &platform) {
        if (platform == QLatin1String("xcb"))
            return x11;
        if (platform.startsWith(QLatin1String("wayland")))
            return wayland;
        return true;
    });
}

/// A message Qt wrote while it looked for its platform.
struct HeldMessage
{
    QtMsgType type;
    const char *category; ///< Qt's category names are static texts
    QString text;
};

QtMessageHandler qtMessageHandler = nullptr;
QList<HeldMessage> heldMessages;

/// Holds Qt's messages while the application object looks for a platform. When
/// it finds none, Qt ends the program with abort(), after lines that suggest a
/// reinstallation; the crash reporter is started right after a crash, so it must
/// not look like a crash of its own. It says why in its own words, with the
/// reason the platform plug-in gave, and exits 1.
void holdUntilPlatformFound(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg) {
        heldMessages.append({ type, context.category, message });
        return;
    }
    // The platform plug-in's own message says what failed ("could not connect to display").
    const auto platformMessage = std::find_if(heldMessages.cbegin(), heldMessages.cend(),
        [](const HeldMessage &held) { return held.category && qstrncmp(held.category, "qt.qpa", 6) == 0; });
    QByteArray line = noDisplayMessage;
    if (platformMessage != heldMessages.cend())
        line += " Qt: " + platformMessage->text.toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
    std::_Exit(1);
}

/// Hands the held messages to the handler that was in place, once a platform was found.
void releaseHeldMessages()
{
    qInstallMessageHandler(qtMessageHandler);
    for (const HeldMessage &held : std::as_const(heldMessages)) {
        const QMessageLogContext context(nullptr, 0, nullptr, held.category);
        qt_message_output(held.type, context, held.text);
    }
    heldMessages.clear();
}

int invalidArguments()
{
    qDebug() << "Invalid number of arguments";
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Checked before the application object, which needs a window system.
    if (argc != 2)
        return invalidArguments();

    // Checked before Qt looks for a platform, so that only this line is printed.
    if (!hasDisplayFor(requestedPlatforms())) {
        std::fprintf(stderr, "%s\n", noDisplayMessage);
        return 1;
    }

    qtMessageHandler = qInstallMessageHandler(holdUntilPlatformFound);
    QApplication application(argc, argv);
    releaseHeldMessages();
    // Qt takes its own options (such as "-reverse") out of the list.
    if (application.arguments().size() != 2)
        return invalidArguments();

    // The system's preferred languages decide.
    LNT::CommonUtility::setupTranslations(&application, QString());

    CrashReporter reporter(LNT::crashReportEndpoint(), application.arguments());
    reporter.setLogo(QPixmap(QStringLiteral(":/nimbra-mac-icon.png")));
    reporter.setWindowTitle(QStringLiteral("Nimbra"));
    reporter.setText(QCoreApplication::translate("CrashReporter",
        "<html><head/><body><p><span style=\"font-weight:600;\">Sorry!</span> %1 crashed. Please tell us about it! "
        "%1 has created an error report for you that can help improve the stability of the product. You can now "
        "send this report directly to the developers.</p></body></html>")
                         .arg(QStringLiteral("Nimbra")));

    reporter.setReportData("BuildID", "000000");
    reporter.setReportData("ProductName", "Nimbra");
    reporter.setReportData("Version", "3.3.5 (build 20220608)");
    reporter.setReportData("ReleaseChannel", "nightly");

    reporter.show();
    return application.exec();
}
