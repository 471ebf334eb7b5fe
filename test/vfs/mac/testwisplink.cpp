// The link to the Wisp system extension, against the scriptable fake
// extension: activation, connection, requests, the calls the extension makes
// back, and a link that breaks.

#include "boundedcall.h"
#include "fakewispextension.h"
#include "platform/connector.h"
#include "platform/workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using NMB::Platform::Connector;
using Activation = FakeWispExtension::Activation;

// Checks a Connector against a fake extension that the test itself creates and scripts. A test
// that needs a link takes a new service name, registers a fake under it, and then lets the
// connector install the extension and connect to it, in that order. What the connector sends is
// read from the requests the fake recorded. What the extension sends back arrives in
// HostCommandRecorder, which outlives the single test and is therefore cleared before each one.
// Application names are looked up in desktop entries that are written to a temporary home before
// the first test.
Q_DECLARE_METATYPE(FakeWispExtension::Activation)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

using StringHash = QHash<QString, QString>;

/// Long enough for any answer on a loaded machine; a wait that does not end
/// fails the test after it.
constexpr std::chrono::milliseconds callLimit { 15000 };

// The id as decimal text, the form in which it is compared with request arguments and with the
// answer to the extension's own question.
QString processId()
{
    return QString::number(QCoreApplication::applicationPid());
}

} // namespace

// Fakes and connectors are local to the test functions, so a broken link or a scripted failure
// ends with its test. Only the temporary home and the counter for service names last for the whole
// run.
class TestWispLink : public QObject
{
    Q_OBJECT

private:
    // QTemporaryDir replaces the X's with random characters and removes the folder when the test
    // object is destroyed.
    QTemporaryDir _home { QString::fromLocal8Bit(qgetenv("LANTERNA_TEST_BINARY_DIR")) + "/wisplink-XXXXXX" };
    // Increased before use, so the first name ends in 1 and the second in 2. A test function runs
    // once for each data row, so every row gets a name of its own too.
    int _serviceCounter = 0;

    /// A fresh service name for each test, given to the host's bundle.
    QString newServiceName()
    {
        const QString name = QStringLiteral("com.corvane.test.wisp%1").arg(++_serviceCounter);
        // The property belongs to the application object and outlives the test, so each new name
        // replaces the previous one. It is set before the connector is made.
        QCoreApplication::instance()->setProperty("WispExtMachName", name);
        return name;
    }

    /// A connector linked to a new fake that activates as told.
    std::shared_ptr<Connector> connectedConnector(std::shared_ptr<FakeWispExtension> &fake)
    {
        // The fake has to exist before the installation starts: when nothing is registered under
        // the name, installExt gives false.
        fake = FakeWispExtension::create(newServiceName());
        auto connector = std::make_shared<Connector>(&HostCommandRecorder::record);
        // The lambda holds its own share of the connector, so a call that outlasts the limit still
        // works on a living object.
        const auto installed = callWithin(callLimit, [connector] { return connector->installExt(); });
        // The order matters: an empty optional means that no answer came and must not be
        // dereferenced, and connecting comes only after a successful installation. Failure is
        // reported as a null pointer because QVERIFY returns without a value and cannot be used in
        // a function that returns one. Callers check the pointer themselves.
        if (!installed || !*installed || !connector->connectToExt())
            return nullptr;
        return connector;
    }

    /// The connector's answer to the application-list request, with the
    /// table it left; none when it did not answer within the limit.
    static std::optional<std::pair<bool, StringHash>> fetchingAppList(
        const std::shared_ptr<Connector> &connector, const StringHash &before)
    {
        // The table is copied into the lambda and comes back by value, so a call that outlasts the
        // limit never writes to the caller's variables. The lambda is mutable because the
        // connector fills in that copy.
        return callWithin(callLimit, [connector, apps = before]() mutable {
            const bool result = connector->getFetchingAppList(apps);
            return std::make_pair(result, apps);
        });
    }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase makes Qt Test skip all test functions, so none of them runs
        // without its folders.
        QVERIFY(_home.isValid());
        // Application names come from desktop entries in these folders only.
        qputenv("XDG_DATA_HOME", QFile::encodeName(_home.filePath("data")));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(_home.filePath("system-data")));
        // The thumbnail test expects its icon below this folder.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(_home.filePath("cache")));
        QVERIFY(QDir().mkpath(_home.filePath("data/applications")));
        QVERIFY(QDir().mkpath(_home.filePath("system-data/applications")));
        // The file object goes out of scope with the lambda, which flushes and closes the file
        // before anything looks it up. A failed open and a short write both give false.
        auto writeEntry = [](const QString &path, const QByteArray &content) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
        };
        // The translated name comes first on purpose: the lookup has to pass over it and find the
        // plain Name, "Text Editor".
        QVERIFY(writeEntry(_home.filePath("data/applications/org.example.Editor.desktop"),
            "[Desktop Entry]\nType=Application\nName[de]=Bearbeiter\nName=Text Editor\nExec=editor\n"));
        // The first Name belongs to another group and must be ignored. The right one has spaces
        // around its equals sign, which must not end up in the name.
        QVERIFY(writeEntry(_home.filePath("system-data/applications/org.example.Viewer.desktop"),
            "[Desktop Action x]\nName=Not this\n[Desktop Entry]\nName = Image Viewer\n"));
        // An entry that exists but has no Name: the expected result is an empty name, as for an
        // unknown id.
        QVERIFY(writeEntry(_home.filePath("data/applications/org.example.Nameless.desktop"),
            "[Desktop Entry]\nType=Application\n"));
    }

    // Runs before each data row as well, so commands recorded for one row are not counted in the
    // next.
    void init() { HostCommandRecorder::clear(); }

    // Activation and connection are judged separately. After a refused or unapproved activation
    // installExt gives false, yet requests still reach the extension, because the link depends
    // only on something serving the name. An activation that completes after a reboot counts as
    // installed.
    void activationAndConnection_data()
    {
        QTest::addColumn<bool>("hasName");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<Activation>("activation");
        QTest::addColumn<bool>("installs");
        QTest::addColumn<bool>("requestsReachExtension");

        QTest::newRow("success") << true << true << Activation::Succeed << true << true;
        QTest::newRow("failure") << true << true << Activation::Fail << false << true;
        QTest::newRow("completes after reboot") << true << true << Activation::SucceedAfterReboot << true << true;
        QTest::newRow("awaits approval") << true << true << Activation::NeedsApproval << false << true;
        QTest::newRow("nothing registered") << true << false << Activation::Succeed << false << false;
        QTest::newRow("no name") << false << true << Activation::Succeed << false << false;
    }

    void activationAndConnection()
    {
        QFETCH(bool, hasName);
        QFETCH(bool, registered);
        QFETCH(Activation, activation);
        QFETCH(bool, installs);
        QFETCH(bool, requestsReachExtension);

        const QString name = newServiceName();
        // Without a registration under the right name there is still a fake, under a different
        // one, so the test can check that it received no activation and no request.
        std::shared_ptr<FakeWispExtension> fake = FakeWispExtension::create(registered ? name : name + ".other");
        fake->setActivation(activation, QStringLiteral("refused for the test"));
        // Setting an invalid QVariant removes a dynamic property. This happens before the
        // connector is made, so it never sees the name.
        if (!hasName)
            QCoreApplication::instance()->setProperty("WispExtMachName", QVariant());

        auto connector = std::make_shared<Connector>(&HostCommandRecorder::record);
        // Expected messages are announced before the call that logs them. Qt Test fails the test
        // if an announced message does not appear, so these lines check the logging too.
        if (!hasName)
            QTest::ignoreMessage(QtWarningMsg, "[NMX] No WispExtMachName");
        else
            QTest::ignoreMessage(
                QtInfoMsg, installs ? "[NMX] Activation request returned OK" : "[NMX] Activation request returned KO");
        if (activation == Activation::Fail && registered)
            QTest::ignoreMessage(QtWarningMsg, "[NMX] ERROR: System extension request failed: refused for the test");
        // A pattern is used because the message contains the name of the extension, which changes
        // from row to row.
        if (activation == Activation::NeedsApproval)
            QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^\\[NMX\\] Extension .* requires user approval$"));

        // A request awaiting approval may never be answered: the wait is bounded.
        const auto installed = callWithin(callLimit, [connector] { return connector->installExt(); });
        // The optional tells whether the call returned at all, and the value inside it what it
        // answered. The first has to be checked before the second is read.
        QVERIFY2(installed, "installExt did not return");
        QCOMPARE(*installed, installs);
        // A refused or unapproved activation still counts as one request; only a missing name or
        // registration leaves the count at zero.
        QCOMPARE(fake->activationCount(), registered && hasName ? 1 : 0);

        if (!hasName) {
            // Without a name even setting up the link fails, and a request made afterwards fails
            // too. The checks after this block need a name, so the test returns here.
            QTest::ignoreMessage(QtWarningMsg, "[NMX] WispExtMachName undefined");
            QVERIFY(!connector->connectToExt());
            QVERIFY(!connector->registerFolder("/sync"));
            return;
        }
        // Setting up the link succeeds whether or not anything serves the name.
        QVERIFY(connector->connectToExt());
        // The request is sent without waiting for the extension to record it, so the count is
        // polled.
        if (requestsReachExtension) {
            QVERIFY(connector->registerFolder("/sync"));
            QTRY_COMPARE(fake->requests("registerFolder").size(), 1);
        } else {
            // With nothing there, the link is invalidated at once and dropped.
            QTRY_VERIFY(!connector->registerFolder("/sync"));
            QCOMPARE(fake->requests().size(), 0);
        }
    }

    void replacesAnInstalledVersion()
    {
        std::shared_ptr<FakeWispExtension> fake = FakeWispExtension::create(newServiceName());
        // The fake reports 1.0 as installed and 2.0 as its replacement. The connector is asked
        // whether to replace it, and the single recorded answer must be yes.
        fake->setInstalledVersion("1.0", "2.0");
        Connector connector(&HostCommandRecorder::record);
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^\\[NMX\\] Replacing extension .* version 1.0 with version 2.0$"));
        QVERIFY(connector.installExt());
        QCOMPARE(fake->replacementAnswers(), QList<bool> { true });
    }

    void everyRequestCarriesTheProcessId()
    {
        std::shared_ptr<FakeWispExtension> fake;
        auto connector = connectedConnector(fake);
        QVERIFY(connector);
        QCOMPARE(connector->processId(), processId());

        QVERIFY(connector->registerFolder("/sync/a"));
        QVERIFY(connector->unregisterFolder("/sync/a"));
        QVERIFY(connector->setAppExcludeList("org.a;org.b"));
        QVERIFY(connector->updateFetchStatus("/sync/a/f", "OK"));
        QVERIFY(connector->updateThumbnailFetchStatus("/sync/a/g", "KO"));
        // The only request here that waits for a reply, and the last one sent. Once it has
        // returned, the five before it have been recorded as well, so the list can be compared
        // without polling.
        const auto apps = fetchingAppList(connector, {});
        QVERIFY(apps && apps->first);

        const QList<FakeWispExtension::Request> requests = fake->requests();
        QCOMPARE(requests.size(), 6);
        // In the order of the calls above, since the comparison goes by index. The process id is
        // the first argument each time.
        const QList<QPair<QString, QStringList>> expected {
            { "registerFolder", { processId(), "/sync/a" } },
            { "unregisterFolder", { processId(), "/sync/a" } },
            { "setAppExcludeList", { processId(), "org.a;org.b" } },
            { "updateFetchStatus", { processId(), "/sync/a/f", "OK" } },
            { "updateThumbnailFetchStatus", { processId(), "/sync/a/g", "KO" } },
            { "getFetchingAppList", { processId() } },
        };
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(requests.at(i).selector, expected.at(i).first);
            QCOMPARE(requests.at(i).arguments, expected.at(i).second);
        }
        // The extension asking back gets the same id.
        QCOMPARE(fake->askAppIds(), QStringList { processId() });
    }

    void fetchingAppList_data()
    {
        QTest::addColumn<std::optional<QString>>("reply");
        QTest::addColumn<StringHash>("before");
        QTest::addColumn<bool>("result");
        QTest::addColumn<StringHash>("after");

        // An entry from before the call shows whether the table is kept or emptied.
        const StringHash earlier { { "org.earlier", "Earlier" } };
        QTest::newRow("names from desktop entries")
            << std::optional<QString>("org.example.Editor;org.example.Viewer") << StringHash() << true
            << StringHash { { "org.example.Editor", "Text Editor" }, { "org.example.Viewer", "Image Viewer" } };
        // Two ids arrive, but the table is keyed by id and ends up with one entry.
        QTest::newRow("repeated id gives one entry") << std::optional<QString>("org.example.Editor;org.example.Editor")
                                                     << StringHash() << true
                                                     << StringHash { { "org.example.Editor", "Text Editor" } };
        // An id without a usable name keeps its key and gets an empty name, so the caller still
        // learns that the application is fetching.
        QTest::newRow("unknown and nameless give empty names")
            << std::optional<QString>("org.unknown;org.example.Nameless;../data/applications/org.example.Editor")
            << StringHash() << true
            << StringHash { { "org.unknown", "" }, { "org.example.Nameless", "" },
                   { "../data/applications/org.example.Editor", "" } };
        // An empty answer is a success with nothing to add, unlike the next row, where no answer
        // comes and the call fails.
        QTest::newRow("empty answer leaves the table") << std::optional<QString>("") << earlier << true << earlier;
        QTest::newRow("no answer") << std::optional<QString>() << earlier << false << earlier;
    }

    void fetchingAppList()
    {
        QFETCH(std::optional<QString>, reply);
        QFETCH(StringHash, before);
        QFETCH(bool, result);
        QFETCH(StringHash, after);

        std::shared_ptr<FakeWispExtension> fake;
        auto connector = connectedConnector(fake);
        QVERIFY(connector);
        fake->setFetchingAppListReply(reply);

        QElapsedTimer timer;
        timer.start();
        if (!result)
            QTest::ignoreMessage(QtWarningMsg, "[NMX] getFetchingAppList timeout");
        const auto answer = fetchingAppList(connector, before);
        QVERIFY2(answer, "getFetchingAppList did not return");
        QCOMPARE(answer->first, result);
        // A failure must come from waiting, not from giving up at once. The bound of 900 ms leaves
        // some slack below the actual time-out.
        if (!result)
            QVERIFY(timer.elapsed() >= 900);
        QCOMPARE(answer->second, after);
    }

    void lateAppListAnswerOutlivesTheCall()
    {
        std::shared_ptr<FakeWispExtension> fake;
        auto connector = connectedConnector(fake);
        QVERIFY(connector);
        // Later than the connector is prepared to wait: the call has timed out before these 1300
        // ms are over.
        fake->setFetchingAppListReply(QStringLiteral("org.example.Editor"), std::chrono::milliseconds(1300));

        QTest::ignoreMessage(QtWarningMsg, "[NMX] getFetchingAppList timeout");
        auto late = fetchingAppList(connector, {});
        QVERIFY(late && !late->first);
        // The answer arrives after the call returned and writes only state it
        // shares with the callback (the sanitizer build checks the memory).
        QTRY_COMPARE(fake->fetchingAppListRepliesSent(), 1);
        // The count above shows only that the answer was sent. This wait gives the client's side
        // time to handle it before the result is looked at.
        QVERIFY(fake->waitForClients());
        QVERIFY(late->second.isEmpty());

        // The link still works for the next call.
        fake->setFetchingAppListReply(QStringLiteral("org.example.Viewer"));
        // Must give the Viewer alone. If the late answer had leaked into this call, the Editor
        // would be in the table.
        const auto next = fetchingAppList(connector, {});
        QVERIFY(next && next->first);
        // The extra parentheses keep the preprocessor from taking the commas inside the braces as
        // separators of macro arguments.
        QCOMPARE(next->second, (StringHash { { "org.example.Viewer", "Image Viewer" } }));
    }

    void messagesFromTheExtension_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("delivered");

        QTest::newRow("text") << QByteArray("STATUS:OK:/sync/a") << QStringList { "STATUS:OK:/sync/a" };
        QTest::newRow("utf-8") << QString("Grüße ✓ /sync/ä").toUtf8() << QStringList { QString("Grüße ✓ /sync/ä") };
        // The bytes ff and fe never occur in valid UTF-8. The whole message is dropped, not just
        // the bad bytes.
        QTest::newRow("invalid utf-8") << QByteArray("bad \xff\xfe bytes") << QStringList();
        // The byte c3 opens a sequence of two bytes, and the second one is missing.
        QTest::newRow("truncated sequence") << QByteArray("cut \xc3") << QStringList();
        // The length is given because the constructor would otherwise stop at the nul byte and
        // pass on a valid "two". It is 3 + 1 + 5 = 9 bytes.
        QTest::newRow("nul byte") << QByteArray("two\0texts", 9) << QStringList();
    }

    void messagesFromTheExtension()
    {
        QFETCH(QByteArray, data);
        QFETCH(QStringList, delivered);

        std::shared_ptr<FakeWispExtension> fake;
        auto connector = connectedConnector(fake);
        QVERIFY(connector);
        if (delivered.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[NMX\\] sendMessage: .* dropped"));
        fake->sendMessage(data);
        // Compared without polling, so the message has to be handled by the time sendMessage
        // returns.
        QCOMPARE(HostCommandRecorder::commands(), delivered);
    }

    void brokenLinkFailsEveryRequest_data()
    {
        QTest::addColumn<bool>("invalidate");
        QTest::newRow("interrupted") << false;
        QTest::newRow("invalidated") << true;
    }

    void brokenLinkFailsEveryRequest()
    {
        QFETCH(bool, invalidate);

        std::shared_ptr<FakeWispExtension> fake;
        auto connector = connectedConnector(fake);
        QVERIFY(connector);
        // Announced before the link is broken, because the message is logged in the course of
        // breaking it.
        QTest::ignoreMessage(QtWarningMsg,
            invalidate ? "[NMX] Connection with Wisp extension invalidated"
                       : "[NMX] Connection with Wisp extension interrupted");
        if (invalidate)
            fake->invalidateConnections();
        else
            fake->interruptConnections();

        // The connector has already let go of its connection here, which is why each request below
        // can fail at once.
        QVERIFY(!connector->connection());
        QVERIFY(!connector->registerFolder("/sync"));
        QVERIFY(!connector->unregisterFolder("/sync"));
        QVERIFY(!connector->setAppExcludeList("org.a"));
        QVERIFY(!connector->updateFetchStatus("/sync/f", "OK"));
        QVERIFY(!connector->updateThumbnailFetchStatus("/sync/f", "OK"));
        // Nothing can answer without a link: no waiting for the time-out.
        QTest::failOnWarning("[NMX] getFetchingAppList timeout");
        QTest::ignoreMessage(QtWarningMsg, "[NMX] getFetchingAppList: no connection");
        // The table passed in has to come back unchanged, as it does after a time-out.
        const auto apps = fetchingAppList(connector, { { "org.earlier", "Earlier" } });
        QVERIFY(apps && !apps->first);
        QCOMPARE(apps->second, (StringHash { { "org.earlier", "Earlier" } }));
        QCOMPARE(fake->requests().size(), 0);
        // Nor does it come back by itself: messages from the extension are lost too.
        fake->sendMessage("STATUS:OK:/x");
        QVERIFY(HostCommandRecorder::commands().isEmpty());
        QCOMPARE(fake->liveConnectionCount(), 0);
    }

    // The extension may call the client as soon as it accepts the link, before
    // the link is up on the client's side: those calls arrive, in order.
    void callsWhileTheLinkIsAccepted()
    {
        const QString name = newServiceName();
        std::shared_ptr<FakeWispExtension> fake = FakeWispExtension::create(name);
        // Set before the connector connects, since the messages go out when the link is accepted.
        // connectedConnector() would return too late for that, so the steps are written out here.
        fake->setMessagesOnAccept({ "first", "second" });
        auto connector = std::make_shared<Connector>(&HostCommandRecorder::record);
        const auto installed = callWithin(callLimit, [connector] { return connector->installExt(); });
        QVERIFY(installed && *installed);
        QVERIFY(connector->connectToExt());
        QVERIFY(fake->waitForClients());
        QCOMPARE(HostCommandRecorder::commands(), QStringList({ "first", "second" }));
        fake->sendMessage("third");
        // The whole list is compared, which also shows that the first two messages were not
        // delivered twice.
        QCOMPARE(HostCommandRecorder::commands(), QStringList({ "first", "second", "third" }));
    }

    void destroyingTheConnectorEndsItsLink()
    {
        std::shared_ptr<FakeWispExtension> fake;
        auto connector = connectedConnector(fake);
        QVERIFY(connector);
        QCOMPARE(fake->liveConnectionCount(), 1);
        QTest::ignoreMessage(QtInfoMsg, "[NMX] App terminating");
        // Destroys the connector only if this is the last share of it, so the copy held by the
        // lambda in connectedConnector() has to be gone by now.
        connector.reset();
        QCOMPARE(fake->liveConnectionCount(), 0);
    }

    void thumbnailIconStaysOutOfTheSyncFolder()
    {
        Connector connector(&HostCommandRecorder::record);
        const QString file = _home.filePath("sync/picture.jpg");
        QVERIFY(QDir().mkpath(_home.filePath("sync")));
        QImage image(8, 4, QImage::Format_ARGB32);
        image.fill(Qt::red);
        // No link is needed; a missing file has no icon.
        QVERIFY(!connector.setThumbnail(file, image));
        // The temporary QFile creates an empty file and closes it at the end of the statement. The
        // content does not matter, only that the file exists.
        QFile(file).open(QIODevice::WriteOnly);
        QVERIFY(connector.setThumbnail(file, image));
        const QString iconPath = NMB::Platform::customIconPath(file);
        // The slash at the end keeps a sibling folder whose name merely begins with "cache" from
        // matching.
        QVERIFY(iconPath.startsWith(_home.filePath("cache") + "/"));
        QCOMPARE(QImage(iconPath).size(), QSize(8, 4));
        // Hidden entries are listed too, so an icon stored under a dot name next to the picture
        // would be found.
        QCOMPARE(QDir(_home.filePath("sync")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            QStringList { "picture.jpg" });
        // A null image removes the icon again.
        QVERIFY(connector.setThumbnail(file, QImage()));
        QVERIFY(!QFile::exists(iconPath));
    }
};

// Creates a QCoreApplication, so no display is needed; QImage works without one. The moc file is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestWispLink)
#include "testwisplink.moc"
