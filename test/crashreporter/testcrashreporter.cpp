// The crash-report dialog against the test server on 127.0.0.1: the POST it
// sends (byte for byte), how it reads the server's answer, and what it shows.

#include "crashreporter.h"
#include "testserver.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>

using namespace LNT::Test;

namespace {

const QString sentText = QStringLiteral("Sent! <b>Many thanks</b>. Please refer to crash identifier <b>%1</b> in bug reports.");
const QString failedText = QStringLiteral("Failed to send crash info.");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    QSignalSpy sent(&reporter, &CrashReporter::reportSent);
    QTest::mouseClick(part<QPushButton>(reporter, "send"), Qt::LeftButton);
    return sent.wait(20000) && sent.size() == 1;
}

} // namespace

class TestCrashReporter : public QObject
{
    Q_OBJECT

private:
    TestServer _server;
    QString _dataPath;
    QString _outputPath;

    QUrl endpoint() const { return _server.url(QStringLiteral("/report/nimbra/crash")); }

private slots:
    void initTestCase()
    {
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        _dataPath = qEnvironmentVariable("LANTERNA_TEST_SOURCE_DIR") + QStringLiteral("/data");
        _outputPath = qEnvironmentVariable("LANTERNA_TEST_BINARY_DIR");
        QVERIFY(!readFile(_dataPath + QStringLiteral("/crash.dmp")).isEmpty());
    }

    void init() { _server.clearRequests(); }

    void sendsTheReport()
    {
        _server.enqueueResponse(HttpResponse::ok("CrashID=bp-2c1f7e\nThank you\n"));
        auto reporter = makeReporter(endpoint(), _dataPath + QStringLiteral("/crash.dmp"));
        reporter->show();
        QVERIFY(QTest::qWaitForWindowExposed(reporter.get()));

        QCOMPARE(part<QPushButton>(*reporter, "send")->text(), QStringLiteral("Send this report"));
        QCOMPARE(part<QPushButton>(*reporter, "close")->text(), QStringLiteral("Don't send"));
        QCOMPARE(part<QLabel>(*reporter, "logo")->pixmap().size(), QSize(55, 55));
        QVERIFY(!reporter->windowIcon().isNull());
        part<QPlainTextEdit>(*reporter, "comment")->setPlainText(QStringLiteral("Saving a file – Größe\nsecond line"));
        QVERIFY(reporter->grab().save(_outputPath + QStringLiteral("/crashreporter-before-sending.png")));

        QVERIFY(sendReport(*reporter));
        QCoreApplication::sendPostedEvents(); // the layout for the answer's text
        QVERIFY(reporter->grab().save(_outputPath + QStringLiteral("/crashreporter-after-sending.png")));

        QCOMPARE(_server.requests().size(), 1);
        const HttpRequest request = _server.requests().constFirst();
        QCOMPARE(request.verb, QByteArray("POST"));
        QCOMPARE(request.path(), QStringLiteral("/report/nimbra/crash"));
        QCOMPARE(request.header("Content-Type"), QByteArray("multipart/form-data; boundary=thkboundary"));
        QVERIFY(request.isBodyInMemory());
        QCOMPARE(request.body, readFile(_dataPath + QStringLiteral("/crash-report-body.bin")));

        QCOMPARE(part<QLabel>(*reporter, "status")->text(), sentText.arg(QStringLiteral("bp-2c1f7e")));
        QVERIFY(!part<QPlainTextEdit>(*reporter, "comment")->isEnabled());
        QVERIFY(!part<QPushButton>(*reporter, "send")->isEnabled());
        const QProgressBar *progress = part<QProgressBar>(*reporter, "progress");
        QCOMPARE(progress->value(), progress->maximum());

        QPushButton *close = part<QPushButton>(*reporter, "close");
        QCOMPARE(close->text(), QStringLiteral("Close"));
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(!reporter->isVisible());
    }

    void answers_data()
    {
        QTest::addColumn<int>("status"); // 0: nothing listens
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("shown");

        QTest::newRow("identifier on the first line, in any case")
            << 200 << QByteArray("crashid=abc\nmore\nlines\n") << sentText.arg(QStringLiteral("abc"));
        QTest::newRow("line ended by CR LF") << 200 << QByteArray("CrashID=abc\r\nmore") << sentText.arg(QStringLiteral("abc"));
        QTest::newRow("empty identifier") << 200 << QByteArray("CrashID=") << sentText.arg(QString());
        QTest::newRow("identifier ends at the next =") << 200 << QByteArray("CrashID=a=b") << sentText.arg(QStringLiteral("a"));
        QTest::newRow("identifier shown as text")
            << 200 << QByteArray("CrashID=<img src=x>") << sentText.arg(QStringLiteral("&lt;img src"));
        QTest::newRow("no identifier") << 200 << QByteArray("Thanks") << failedText;
        QTest::newRow("identifier not at the start") << 200 << QByteArray("Thanks\nCrashID=x") << failedText;
        QTest::newRow("HTTP error with an identifier") << 500 << QByteArray("CrashID=x") << failedText;
        QTest::newRow("connection refused") << 0 << QByteArray() << failedText;
    }

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, shown);

        QUrl url = endpoint();
        if (status == 0) {
            TestServer gone;
            QVERIFY(gone.start());
            url = gone.url(QStringLiteral("/report/nimbra/crash"));
            gone.stop();
        } else {
            _server.enqueueResponse(HttpResponse::withStatus(status, answer));
        }
        auto reporter = makeReporter(url, _dataPath + QStringLiteral("/crash.dmp"));
        reporter->show();

        QVERIFY(sendReport(*reporter));

        QCOMPARE(part<QLabel>(*reporter, "status")->text(), shown);
        QCOMPARE(part<QPushButton>(*reporter, "close")->text(), QStringLiteral("Close"));
    }

    void unreadableDumpSendsAnEmptyPart()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        _server.enqueueResponse(HttpResponse::ok("CrashID=1"));
        auto reporter = makeReporter(endpoint(), folder.filePath(QStringLiteral("missing.dmp")));
        reporter->show();

        QVERIFY(sendReport(*reporter));

        QCOMPARE(_server.requests().size(), 1);
        const QByteArray body = _server.requests().constFirst().body;
        QVERIFY(body.startsWith("--thkboundary\r\nContent-Disposition: form-data; name=\"BuildID\"\r\n\r\n000000\r\n"));
        QVERIFY(body.contains("Content-Disposition: form-data; name=\"Comments\"\r\n\r\n\r\n"));
        QVERIFY(body.endsWith("--thkboundary\r\n"
                              "Content-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"missing.dmp\"\r\n"
                              "Content-Type: application/octet-stream\r\n"
                              "\r\n"
                              "\r\n"
                              "--thkboundary\r\n"));
    }

    void logoKeepsItsAspectRatio()
    {
        QPixmap wide(110, 44);
        wide.fill(Qt::blue);
        CrashReporter reporter(endpoint(), {});
        reporter.setLogo(wide);
        QCOMPARE(part<QLabel>(reporter, "logo")->pixmap().size(), QSize(55, 22));
        QVERIFY(!reporter.windowIcon().isNull());
    }

    void textsAreInTheCrashReporterContext()
    {
        QTranslator german;
        QVERIFY(german.load(QStringLiteral("crashreporter_de"), _outputPath));
        QVERIFY(QCoreApplication::installTranslator(&german));
        CrashReporter reporter(endpoint(), {});
        const QString progress = CrashReporter::progressText(153600, 307200);
        QCoreApplication::removeTranslator(&german);

        QCOMPARE(part<QPushButton>(reporter, "send")->text(), QStringLiteral("Diesen Bericht senden"));
        QCOMPARE(part<QPushButton>(reporter, "close")->text(), QStringLiteral("Nicht senden"));
        QCOMPARE(progress, QStringLiteral("150 von 300 KB hochgeladen."));
    }

    void progressText_data()
    {
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        QTest::newRow("half") << qint64(153600) << qint64(307200) << "Uploaded 150 of 300 KB.";
        QTest::newRow("whole KB only") << qint64(1023) << qint64(2047) << "Uploaded 0 of 1 KB.";
    }

    void progressText()
    {
        QFETCH(qint64, sent);
        QFETCH(qint64, total);
        QTEST(CrashReporter::progressText(sent, total), "text");
    }
};

QTEST_MAIN(TestCrashReporter)
#include "testcrashreporter.moc"
