// Nimbra_crash_reporter: started by the desktop program with the path of one
// crash dump; shows the crash-report dialog and ends when it is closed.

#include "commonutility.h"
#include "crashreporter.h"
#include "crashreporterendpoint.h"

#include <QApplication>
#include <QDebug>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler qtMessageHandler = nullptr;

/// Qt ends the program with abort() when it finds no window system to show a
/// window on. The crash reporter is started right after a crash, so it must not
/// look like a crash of its own: after Qt's own lines, it says why and exits 1.
void exitWithoutDisplay(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (qtMessageHandler)
        qtMessageHandler(type, context, message);
    if (type == QtFatalMsg) {
        std::fputs("No display to show the crash-report dialog on: set DISPLAY or WAYLAND_DISPLAY to a running "
                   "display server.\n",
            stderr);
        std::_Exit(1);
    }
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

    qtMessageHandler = qInstallMessageHandler(exitWithoutDisplay);
    QApplication application(argc, argv);
    qInstallMessageHandler(qtMessageHandler);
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
