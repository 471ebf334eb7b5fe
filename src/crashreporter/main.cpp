// Nimbra_crash_reporter: started by the desktop program with the path of one
// crash dump; shows the crash-report dialog and ends when it is closed.

#include "commonutility.h"
#include "crashreporter.h"
#include "crashreporterendpoint.h"

#include <QApplication>
#include <QDebug>
#include <QPixmap>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    if (application.arguments().size() != 2) {
        qDebug() << "Invalid number of arguments";
        return 1;
    }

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
