// The crash-report dialog against the test server on 127.0.0.1: the POST it
// sends (byte for byte), how it reads the server's answer, and what it shows.

#include "crashreporter.h"
#include "testserver.h"
#include "unprivilegedrun.h"

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>
#include <optional>
#include <utility>

using namespace LNT::Test;

namespace {

// Expected texts of the status label, repeated here as literals so that a changed wording in the
// dialog fails the tests. `sentText` is rich text, so an identifier put in for %1 has to be
// HTML-escaped first.
const QString sentText = QStringLiteral("Sent! <b>Many thanks</b>. Please refer to crash identifier <b>%1</b> in bug reports.");
const QString failedText = QStringLiteral("Failed to send crash info.");
const QString noIdentifierText = QStringLiteral("The server's answer (HTTP status %1) holds no crash identifier.");
const QString httpStatusText = QStringLiteral("The server answered with HTTP status %1 (%2).");
const QString networkErrorText = QStringLiteral("Network error: %1.");

// A file that can't be opened gives the same empty result as an empty file. A caller that searches
// for the content has to know it is not empty, because `contains()` of an empty array is true.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Finds a child widget by type and object name at whatever depth it sits in the dialog. `qFatal`
// ends the process on a mismatch, so callers use the pointer without a null check. The dialog
// keeps ownership.
template <typename Widget>
Widget *part(const CrashReporter &reporter, const char *name)
{
    auto *widget = reporter.findChild<Widget *>(QLatin1String(name));
    if (!widget)
        qFatal("the dialog has no widget named %s", name);
    return widget;
}

/// A dialog set up as the program sets it up, sending to `endpoint`.
std::unique_ptr<CrashReporter> makeReporter(const QUrl &endpoint, const QString &dumpPath)
{
    // The list has the shape of a command line: the program name first, then the path of the dump.
    auto reporter = std::make_unique<CrashReporter>(endpoint, QStringList { QStringLiteral("Nimbra_crash_reporter"), dumpPath });
    reporter->setLogo(QPixmap(QStringLiteral(":/nimbra-mac-icon.png")));
    reporter->setWindowTitle(QStringLiteral("Nimbra"));
    reporter->setText(QStringLiteral("<html><head/><body><p><span style=\"font-weight:600;\">Sorry!</span> Nimbra crashed. "
                                     "Please tell us about it! Nimbra has created an error report for you that can help "
                                     "improve the stability of the product. You can now send this report directly to the "
                                     "developers.</p></body></html>"));
    // In the program's order, which is not the order of the body.
    reporter->setReportData("BuildID", "000000");
    reporter->setReportData("ProductName", "Nimbra");
    reporter->setReportData("Version", "3.3.5 (build 20220608)");
    reporter->setReportData("ReleaseChannel", "nightly");
    return reporter;
}

/// Presses "Send this report" and waits for the answer to be shown.
bool sendReport(CrashReporter &reporter)
{
    // `wait()` counts only signals that arrive while it runs. The dialog therefore has to emit
    // `reportSent` later, from the event loop: emitted inside the click, it would make this helper
    // time out and return false. The signal is expected after failures too, even when nothing was
    // sent over the network.
    QSignalSpy sent(&reporter, &CrashReporter::reportSent);
    QTest::mouseClick(part<QPushButton>(reporter, "send"), Qt::LeftButton);
    // Up to 20 seconds for the answer. The size check also rejects a dialog that has reported the
    // same sending twice.
    return sent.wait(20000) && sent.size() == 1;
}

/// Checks that the laid-out dialog, its "Close" button included, fits on its screen.
void verifyFitsOnScreen(CrashReporter &reporter)
{
    QCoreApplication::sendPostedEvents(); // the layout for the latest text
    // Forces the new geometry now; otherwise the sizes read below could still be those of the
    // previous text.
    reporter.layout()->activate();
    const QRect screen = reporter.screen()->availableGeometry();
    const QPushButton *close = part<QPushButton>(reporter, "close");
    // A child's position is relative to its parent, so it is mapped to global coordinates before
    // it is compared with the screen's rectangle.
    const QRect closeOnScreen(close->mapToGlobal(QPoint(0, 0)), close->size());
    // The minimum width is checked as well as the current one, since a user can't shrink a dialog
    // below it. A failing `QVERIFY2` returns from this helper only, so a caller with further steps
    // has to ask `QTest::currentTestFailed()`.
    QVERIFY2(reporter.minimumSizeHint().width() <= screen.width() && reporter.width() <= screen.width()
            && reporter.height() <= screen.height() && screen.contains(closeOnScreen),
        qPrintable(QStringLiteral("dialog %1 x %2 (at least %3 wide), \"Close\" at %4, %5 on a screen of %6 x %7")
                       .arg(reporter.width())
                       .arg(reporter.height())
                       .arg(reporter.minimumSizeHint().width())
                       .arg(closeOnScreen.x())
                       .arg(closeOnScreen.y())
                       .arg(screen.width())
                       .arg(screen.height())));
}

} // namespace

// Qt Test calls the private slots: `initTestCase()` once, `init()` before every test function and
// every data row, and a `_data` slot to supply the rows of the function it is named after. The
// tests share one server, so they rely on `init()` for a clean start.
class TestCrashReporter : public QObject
{
    Q_OBJECT

private:
    TestServer _server;
    // Folder of the inputs: the dump `crash.dmp` and the expected request body
    // `crash-report-body.bin`.
    QString _dataPath;
    // Folder that receives the screenshots and from which the German translation is loaded.
    QString _outputPath;

    // Asked for anew by each test, after `initTestCase()` has started the server. The path is the
    // one that `answers()` registers on the router.
    QUrl endpoint() const { return _server.url(QStringLiteral("/report/nimbra/crash")); }

private slots:
    // If a check fails here, Qt Test runs none of the test functions.
    void initTestCase()
    {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        // An unset variable yields an empty string and so the path "/data"; the check of the dump
        // below is then what stops the run.
        _dataPath = qEnvironmentVariable("LANTERNA_TEST_SOURCE_DIR") + QStringLiteral("/data");
        _outputPath = qEnvironmentVariable("LANTERNA_TEST_BINARY_DIR");
        // An empty dump would make the later search for it in a request body succeed without
        // proving anything.
        QVERIFY(!readFile(_dataPath + QStringLiteral("/crash.dmp")).isEmpty());
    }

    // Removes what the previous test or row left behind. A route or a fault added with `Always` by
    // `answers()` would otherwise act on the next row, and old requests would spoil the checks on
    // their number.
    void init()
    {
        _server.clearRequests();
        _server.router().clear();
        _server.faults().clear();
    }

    // Follows one successful report from the untouched dialog to its closing, with the request
    // compared in between.
    void sendsTheReport()
    {
        // The identifier is only the rest of the first line; "Thank you" on the second must not
        // show up in the dialog.
        _server.enqueueResponse(HttpResponse::ok("CrashID=bp-2c1f7e\nThank you\n"));
        auto reporter = makeReporter(endpoint(), _dataPath + QStringLiteral("/crash.dmp"));
        reporter->show();
        QVERIFY(QTest::qWaitForWindowExposed(reporter.get()));

        QCOMPARE(part<QPushButton>(*reporter, "send")->text(), QStringLiteral("Send this report"));
        QCOMPARE(part<QPushButton>(*reporter, "close")->text(), QStringLiteral("Don't send"));
        QCOMPARE(part<QLabel>(*reporter, "logo")->pixmap().size(), QSize(55, 55));
        QVERIFY(!reporter->windowIcon().isNull());
        // The dash, the umlaut, the ß and the line break put text encoding and newlines into the
        // comparison. This text, the report data from `makeReporter()` and `crash.dmp` all end up
        // in the body, so changing one of them means changing `crash-report-body.bin` too.
        part<QPlainTextEdit>(*reporter, "comment")->setPlainText(QStringLiteral("Saving a file – Größe\nsecond line"));
        QVERIFY(reporter->grab().save(_outputPath + QStringLiteral("/crashreporter-before-sending.png")));

        QVERIFY(sendReport(*reporter));
        QCoreApplication::sendPostedEvents(); // the layout for the answer's text
        QVERIFY(reporter->grab().save(_outputPath + QStringLiteral("/crashreporter-after-sending.png")));

        QCOMPARE(_server.requests().size(), 1);
        const HttpRequest request = _server.requests().constFirst();
        QCOMPARE(request.verb, QByteArray("POST"));
        QCOMPARE(request.path(), QStringLiteral("/report/nimbra/crash"));
        // The boundary is a fixed string, which is what makes a byte-for-byte comparison of the
        // body possible.
        QCOMPARE(request.header("Content-Type"), QByteArray("multipart/form-data; boundary=thkboundary"));
        QVERIFY(request.isBodyInMemory());
        QCOMPARE(request.body, readFile(_dataPath + QStringLiteral("/crash-report-body.bin")));

        QCOMPARE(part<QLabel>(*reporter, "status")->text(), sentText.arg(QStringLiteral("bp-2c1f7e")));
        // After a success the report can't be edited or sent again; only closing is left.
        QVERIFY(!part<QPlainTextEdit>(*reporter, "comment")->isEnabled());
        QVERIFY(!part<QPushButton>(*reporter, "send")->isEnabled());
        const QProgressBar *progress = part<QProgressBar>(*reporter, "progress");
        QCOMPARE(progress->value(), progress->maximum());

        QPushButton *close = part<QPushButton>(*reporter, "close");
        QCOMPARE(close->text(), QStringLiteral("Close"));
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(!reporter->isVisible());
    }

    // One row per kind of answer. `fault` disturbs the connection, `shown` is the complete status
    // text, and `canSendAgain` is true exactly in the rows that end in a failure.
    void answers_data()
    {
        QTest::addColumn<int>("status"); // 0: nothing listens
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("canSendAgain");

        // Builds the full failure text, for example "Failed to send crash info. The server's
        // answer (HTTP status 200) holds no crash identifier."
        const auto failed = [](const QString &reason) { return failedText + QLatin1Char(' ') + reason; };
        QTest::newRow("identifier on the first line, in any case")
            << 200 << QByteArray("crashid=abc\nmore\nlines\n") << Fault() << sentText.arg(QStringLiteral("abc")) << false;
        QTest::newRow("line ended by CR LF")
            << 200 << QByteArray("CrashID=abc\r\nmore") << Fault() << sentText.arg(QStringLiteral("abc")) << false;
        // An identifier that is present but empty still counts as sent, unlike a missing one.
        QTest::newRow("empty identifier") << 200 << QByteArray("CrashID=") << Fault() << sentText.arg(QString()) << false;
        QTest::newRow("identifier ends at the next =")
            << 200 << QByteArray("CrashID=a=b") << Fault() << sentText.arg(QStringLiteral("a")) << false;
        // Two rules at once: the value ends at the second "=", which leaves "<img src", and its
        // "<" is escaped to "&lt;" so that the rich-text label shows it instead of loading an
        // image.
        QTest::newRow("identifier shown as text")
            << 200 << QByteArray("CrashID=<img src=x>") << Fault() << sentText.arg(QStringLiteral("&lt;img src")) << false;
        QTest::newRow("no identifier") << 200 << QByteArray("Thanks") << Fault() << failed(noIdentifierText.arg(200)) << true;
        QTest::newRow("identifier not at the start")
            << 200 << QByteArray("Thanks\nCrashID=x") << Fault() << failed(noIdentifierText.arg(200)) << true;
        // The length is given because the data starts with a NUL byte, at which a plain literal
        // would end. The 10 bytes are the nine written ones and the literal's closing NUL.
        QTest::newRow("garbage") << 200 << QByteArray("\x00\xff<html>\x01", 10) << Fault() << failed(noIdentifierText.arg(200))
                                 << true;
        // The HTTP status is decisive: an identifier in the body of an error answer is ignored.
        QTest::newRow("HTTP error with an identifier")
            << 500 << QByteArray("CrashID=x") << Fault()
            << failed(httpStatusText.arg(500).arg(QStringLiteral("Internal Server Error"))) << true;
        QTest::newRow("HTTP error, no body")
            << 503 << QByteArray() << Fault() << failed(httpStatusText.arg(503).arg(QStringLiteral("Service Unavailable")))
            << true;
        QTest::newRow("connection closed without an answer")
            << 200 << QByteArray("CrashID=x") << Fault::closeConnection()
            << failed(networkErrorText.arg(QStringLiteral("Connection closed"))) << true;
        // An incomplete body is a network error even with status 200, so part of an identifier is
        // not presented as the whole.
        QTest::newRow("answer cut off")
            << 200 << QByteArray("CrashID=0123456789") << Fault::cutMidBody(4)
            << failed(networkErrorText.arg(QStringLiteral("Connection closed"))) << true;
        QTest::newRow("connection refused")
            << 0 << QByteArray() << Fault() << failed(networkErrorText.arg(QStringLiteral("Connection refused"))) << true;
    }

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(Fault, fault);
        QFETCH(QString, shown);
        QFETCH(bool, canSendAgain);

        QUrl url = endpoint();
        if (status == 0) {
            // A server that is started and stopped again yields a URL whose port was just free, so
            // the connection is refused. The shared server has to keep running for the other rows.
            TestServer gone;
            QVERIFY(gone.start());
            url = gone.url(QStringLiteral("/report/nimbra/crash"));
            gone.stop();
        } else {
            // A route instead of a queued answer, so that a request Qt repeats by itself meets the
            // same answer as the first one.
            _server.router().on("POST", QStringLiteral("/report/nimbra/crash"), HttpResponse::withStatus(status, answer));
            // Every time: Qt sends a request again once when its connection closed early.
            _server.faults().add(fault, {}, FaultInjector::Always);
        }
        auto reporter = makeReporter(url, _dataPath + QStringLiteral("/crash.dmp"));
        reporter->show();

        QVERIFY(sendReport(*reporter));

        QCOMPARE(part<QLabel>(*reporter, "status")->text(), shown);
        QCOMPARE(part<QPushButton>(*reporter, "close")->text(), QStringLiteral("Close"));
        // The button and the comment field go together: after a failure the user may change the
        // comment before trying again.
        QCOMPARE(part<QPushButton>(*reporter, "send")->isEnabled(), canSendAgain);
        QCOMPARE(part<QPlainTextEdit>(*reporter, "comment")->isEnabled(), canSendAgain);
    }

    void sendsAgainAfterAFailure()
    {
        // The queued answers are used in order: the first sending gets the 500, the second the
        // identifier.
        _server.enqueueResponse(HttpResponse::withStatus(500));
        _server.enqueueResponse(HttpResponse::ok("CrashID=second-try"));
        auto reporter = makeReporter(endpoint(), _dataPath + QStringLiteral("/crash.dmp"));
        reporter->show();
        part<QPlainTextEdit>(*reporter, "comment")->setPlainText(QStringLiteral("first"));

        QVERIFY(sendReport(*reporter));
        QVERIFY(part<QLabel>(*reporter, "status")->text().startsWith(failedText));
        QVERIFY(part<QPushButton>(*reporter, "send")->isEnabled());
        part<QPlainTextEdit>(*reporter, "comment")->setPlainText(QStringLiteral("second"));
        // When the second sending starts, the bar starts again and nothing is left of
        // the first answer.
        const QProgressBar *progress = part<QProgressBar>(*reporter, "progress");
        std::optional<std::pair<int, QString>> start;
        // Keeps only the first change of the bar, together with the status text at that very
        // moment; by the end of the sending both have been overwritten. `valueChanged` is emitted
        // only for a real change, so the first attempt must have left the bar above its minimum.
        connect(progress, &QProgressBar::valueChanged, reporter.get(), [&](int value) {
            if (!start)
                start.emplace(value, part<QLabel>(*reporter, "status")->text());
        });
        QVERIFY(sendReport(*reporter));
        QVERIFY(start);
        QCOMPARE(start->first, progress->minimum());
        // An empty text here means that the dialog clears the old status before it resets the bar.
        QCOMPARE(start->second, QString());

        QCOMPARE(part<QLabel>(*reporter, "status")->text(), sentText.arg(QStringLiteral("second-try")));
        QVERIFY(!part<QPushButton>(*reporter, "send")->isEnabled());
        const QList<HttpRequest> requests = _server.requests();
        QCOMPARE(requests.size(), 2);
        // The blank line before the value and the CR LF after it pin down the whole field, so
        // leftovers of another comment around "first" would not match.
        QVERIFY(requests.at(0).body.contains("name=\"Comments\"\r\n\r\nfirst\r\n"));
        QVERIFY(requests.at(1).body.contains("name=\"Comments\"\r\n\r\nsecond\r\n"));
        // The second request has to carry the complete dump again, not just the new comment.
        QVERIFY(requests.at(1).body.contains(readFile(_dataPath + QStringLiteral("/crash.dmp"))));
    }

    // `reason` is the part in parentheses of the status text. The rows name files that
    // `unreadableDump()` creates, or leaves out on purpose.
    void unreadableDump_data()
    {
        QTest::addColumn<QString>("dumpName");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << QStringLiteral("missing.dmp") << QStringLiteral("No such file or directory");
        QTest::newRow("a folder") << QStringLiteral("folder.dmp") << QStringLiteral("it is a folder");
        QTest::newRow("no permission") << QStringLiteral("locked.dmp") << QStringLiteral("Permission denied");
        // 250 letters and ".dmp" make 254 characters, just within the usual limit of 255 for a
        // file name, so the error is still a missing file. The long unbroken name also puts the
        // dialog's width to the test.
        QTest::newRow("missing, long name") << QString(250, QLatin1Char('d')) + QStringLiteral(".dmp")
                                            << QStringLiteral("No such file or directory");
    }

    void unreadableDump()
    {
        QFETCH(QString, dumpName);
        QFETCH(QString, reason);
        // Permission bits don't keep a privileged user such as root from reading, so this row
        // needs a process without those rights.
        if (dumpName == QLatin1String("locked.dmp"))
            RUN_UNPRIVILEGED();

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString dumpPath = folder.filePath(dumpName);
        // The folder and the locked file exist in every row; `dumpName` decides which of them, if
        // either, the dialog is given.
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("folder.dmp")));
        QFile locked(folder.filePath(QStringLiteral("locked.dmp")));
        QVERIFY(locked.open(QIODevice::WriteOnly) && locked.write("MDMP") == 4);
        locked.close();
        // Takes away all permissions, which has to wait until the content is written. The
        // temporary folder can still delete the file, as that depends on the folder's permissions.
        QVERIFY(locked.setPermissions({}));

        auto reporter = makeReporter(endpoint(), dumpPath);
        reporter->show();

        // The message is there before "Send this report" is pressed, so the dump is already
        // checked while the dialog is set up.
        QCOMPARE(part<QLabel>(*reporter, "status")->text(),
            QStringLiteral("The crash dump %1 cannot be read (%2), so there is no report to send.").arg(dumpPath, reason));
        QPushButton *send = part<QPushButton>(*reporter, "send");
        QVERIFY(!send->isEnabled());
        QTest::mouseClick(send, Qt::LeftButton);
        // Lets pending events run, so that a sending wrongly started by the click has a chance to
        // show itself before the requests are checked.
        QCoreApplication::processEvents();
        QVERIFY(_server.requests().isEmpty());
        verifyFitsOnScreen(*reporter);
    }

    // The dump is readable when the dialog opens and gone when the button is pressed, so the check
    // made at setup is not enough: sending has to deal with the error as well.
    void dumpGoneBeforeSending()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString dumpPath = folder.filePath(QStringLiteral("crash.dmp"));
        QVERIFY(QFile::copy(_dataPath + QStringLiteral("/crash.dmp"), dumpPath));
        auto reporter = makeReporter(endpoint(), dumpPath);
        reporter->show();
        QVERIFY(part<QPushButton>(*reporter, "send")->isEnabled());
        QVERIFY(QFile::remove(dumpPath));

        QVERIFY(sendReport(*reporter));

        QCOMPARE(part<QLabel>(*reporter, "status")->text(),
            QStringLiteral("The crash dump %1 cannot be read (No such file or directory), so there is no report to send.")
                .arg(dumpPath));
        // Unlike after a network or server error, trying again is not offered.
        QVERIFY(!part<QPushButton>(*reporter, "send")->isEnabled());
        QVERIFY(_server.requests().isEmpty());
    }

    // A dump that opens but fails while it is read (here: the start of this process's
    // memory, which is not mapped) is not sent either: an empty or partial dump is
    // of no use.
    void dumpFailingToReadIsNotSent()
    {
        // Linux only: the file opens normally, but reading from offset 0 fails with an
        // input/output error.
        const QString dumpPath = QStringLiteral("/proc/self/mem");
        auto reporter = makeReporter(endpoint(), dumpPath);
        reporter->show();
        // Opening succeeds, so the dialog has no reason yet to refuse; the failure only appears
        // during sending.
        QVERIFY(part<QPushButton>(*reporter, "send")->isEnabled());

        QVERIFY(sendReport(*reporter));

        QCOMPARE(part<QLabel>(*reporter, "status")->text(),
            QStringLiteral("The crash dump %1 cannot be read (Input/output error), so there is no report to send.").arg(dumpPath));
        QVERIFY(!part<QPushButton>(*reporter, "send")->isEnabled());
        QVERIFY(_server.requests().isEmpty());
    }

    void longCrashIdentifierKeepsTheDialogOnScreen_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("shown"); // the identifier as the dialog shows it

        const QString ellipsis(QChar(0x2026));
        const QString x(QLatin1Char('x'));
        // The 5 + 4990 + 5 = 5,000 characters are shortened to 64: the first 31 ("head-" and 26
        // x), the ellipsis, and the last 32 (27 x and "-tail").
        QTest::newRow("5,000 characters") << QStringLiteral("head-") + x.repeated(4990) + QStringLiteral("-tail")
                                          << QStringLiteral("head-") + x.repeated(26) + ellipsis + x.repeated(27) + QStringLiteral("-tail");
        // Both cuts fall inside a character of two UTF-16 units: it is left out whole,
        // never split into a half that no font can show.
        const QString clef = QString::fromUtf8("\U0001D11E");
        // The same limits in UTF-16 units: 31 units at the front hold 15 clefs and half of
        // another, and 32 at the back hold the z, 15 clefs and a half. Without the halves, 30 + 1
        // + 31 = 62 units are shown.
        QTest::newRow("characters of two UTF-16 units")
            << clef.repeated(2500) + QStringLiteral("z") << clef.repeated(15) + ellipsis + clef.repeated(15) + QStringLiteral("z");
    }

    void longCrashIdentifierKeepsTheDialogOnScreen()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, shown);

        _server.enqueueResponse(HttpResponse::ok("CrashID=" + identifier.toUtf8()));
        auto reporter = makeReporter(endpoint(), _dataPath + QStringLiteral("/crash.dmp"));
        reporter->show();
        QVERIFY(QTest::qWaitForWindowExposed(reporter.get()));

        QVERIFY(sendReport(*reporter));

        // The label's text is compared, so the identifier has to be shortened in the text itself
        // and not merely clipped when painted.
        QCOMPARE(part<QLabel>(*reporter, "status")->text(), sentText.arg(shown));
        verifyFitsOnScreen(*reporter);
        // A failed check inside the helper does not end this function, so the click on a button
        // that may lie off the screen is skipped here.
        if (QTest::currentTestFailed())
            return;
        QPushButton *close = part<QPushButton>(*reporter, "close");
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(!reporter->isVisible());
    }

    // The logo is scaled to a width of 55: 110 x 44 is halved to 55 x 22 and not stretched to a
    // square.
    void logoKeepsItsAspectRatio()
    {
        QPixmap wide(110, 44);
        wide.fill(Qt::blue);
        // An empty argument list, and so no dump path, is enough for a dialog that is neither
        // shown nor sends.
        CrashReporter reporter(endpoint(), {});
        reporter.setLogo(wide);
        QCOMPARE(part<QLabel>(reporter, "logo")->pixmap().size(), QSize(55, 22));
        QVERIFY(!reporter.windowIcon().isNull());
    }

    void textsAreInTheCrashReporterContext()
    {
        QTranslator german;
        QVERIFY(german.load(QStringLiteral("crashreporter_de"), _outputPath));
        // The translator has to be in place before the dialog is constructed, because the button
        // texts are looked up then.
        QVERIFY(QCoreApplication::installTranslator(&german));
        CrashReporter reporter(endpoint(), {});
        const QString progress = CrashReporter::progressText(153600, 307200);
        // Removed before the comparisons, since a failing `QCOMPARE` returns at once and would
        // skip it. The buttons are expected to keep the German texts they were given.
        QCoreApplication::removeTranslator(&german);

        QCOMPARE(part<QPushButton>(reporter, "send")->text(), QStringLiteral("Diesen Bericht senden"));
        QCOMPARE(part<QPushButton>(reporter, "close")->text(), QStringLiteral("Nicht senden"));
        // 153600 / 1024 = 150 and 307200 / 1024 = 300. The German word order also shows that the
        // whole sentence is translated, numbers included.
        QCOMPARE(progress, QStringLiteral("150 von 300 KB hochgeladen."));
    }

    void progressText_data()
    {
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        QTest::newRow("half") << qint64(153600) << qint64(307200) << "Uploaded 150 of 300 KB.";
        // Both numbers are rounded down: 1023 bytes are 0 KB and 2047 bytes are 1 KB.
        QTest::newRow("whole KB only") << qint64(1023) << qint64(2047) << "Uploaded 0 of 1 KB.";
    }

    void progressText()
    {
        QFETCH(qint64, sent);
        QFETCH(qint64, total);
        // `QTEST` compares the result with the "text" column of the current row, so that column
        // needs no `QFETCH`.
        QTEST(CrashReporter::progressText(sent, total), "text");
    }
};

// Supplies `main()` with the application object that widgets need. The moc file has to be included
// below because the `Q_OBJECT` class is defined in this source file and not in a header.
QTEST_MAIN(TestCrashReporter)
#include "testcrashreporter.moc"
