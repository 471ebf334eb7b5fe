// The connector's placeholder files: creating, marking, dehydrating, asking
// for and completing hydrations, updating metadata.

#include "attributefolder.h"
#include "fakewispextension.h"
#include "platform/filestatus.h"
#include "wispextconnector.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using NMB::WispExtConnector;
using NMB::Platform::FileStatus;
using namespace WispTest;

namespace {

// Runs the connector's placeholder operations on real files and reads back their size, times,
// mode, content and attributes. One fake extension and one connector serve the whole run, while
// the folder, the recorded commands and the recorded requests start afresh for each test. The
// status attribute is O for online only, F for hydrated, H with a percentage during a fetch, and D
// for a dehydration that has not ended. Placeholder content reads as zeros, so random bytes from
// this helper show whether real content was kept, dropped or copied.
QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto *generator = QRandomGenerator::global();
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator->bounded(256));
    return bytes;
}

// A file that cannot be opened gives the same empty array as an empty file, so an expected empty
// content proves little without a check of the size.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The structure starts out zeroed, so a failed call does not leave random values for the
// comparisons.
struct stat statOf(const QString &path)
{
    struct stat result {};
    ::stat(path.toUtf8().constData(), &result);
    return result;
}

// Value initialisation leaves the nanoseconds at zero.
timespec seconds(time_t value)
{
    timespec result {};
    result.tv_sec = value;
    return result;
}

// The access time is set 60 seconds after the modification time, so a test notices if the two are
// swapped.
FileStatus serverFile(qint64 size, time_t modified)
{
    FileStatus status;
    status.type = FileStatus::Type::File;
    status.size = size;
    status.st_atimespec = seconds(modified + 60);
    status.st_mtimespec = seconds(modified);
    return status;
}

// The mask can be read only by replacing it, so the second call puts it back. It belongs to the
// whole process: a file created by another thread between the two calls would get its mode
// unmasked.
mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

// The tests share the connector and its link, so none of them may break the link or leave the fake
// scripted differently for the next.
class TestWispPlaceholders : public QObject
{
    Q_OBJECT

private:
    // Kept for the whole run, because it is the other end of the connector's link.
    std::shared_ptr<FakeWispExtension> _fake;
    // Not owned here: instance() hands out the connector of the process, and the tests never
    // delete it.
    WispExtConnector *_connector = nullptr;
    // Replaced in init(), so path() is valid only from there on and names a different folder in
    // each test.
    std::unique_ptr<AttributeFolder> _folder;

    QString path(const QString &relative) const { return _folder->filePath(relative); }

private slots:
    void initTestCase()
    {
        QCoreApplication::instance()->setProperty("WispExtMachName", QStringLiteral("com.corvane.test.wisp"));
        // Both the name and the fake have to be in place before instance(), which activates the
        // extension and connects to it when it builds the connector.
        _fake = FakeWispExtension::create(QStringLiteral("com.corvane.test.wisp"));
        _connector = WispExtConnector::instance(&HostCommandRecorder::record);
        QVERIFY(_connector);
    }

    void init()
    {
        _folder = std::make_unique<AttributeFolder>();
        // Status and pin state are read back from attributes of the files, so the tests need a
        // folder that can store them.
        REQUIRE_USER_ATTRIBUTES(*_folder);
        HostCommandRecorder::clear();
        // The fake outlives the single test, and fetchStatus() counts its requests from zero.
        _fake->clearRequests();
    }

    void createFilePlaceholder()
    {
        const FileStatus server = serverFile(5000000, 1600000000);
        QVERIFY(_connector->vfsCreatePlaceHolder("new.bin", _folder->path() + "/", &server));

        const QString file = path("new.bin");
        const struct stat created = statOf(file);
        QCOMPARE(qint64(created.st_size), 5000000);
        // Blocks are counted in units of 512 bytes. The limit of 65536 bytes allows fewer than 128
        // of them, while 5000000 bytes of real data would take about 9766. It is not zero, so the
        // file system has some room for its own needs.
        QVERIFY(qint64(created.st_blocks) * 512 < 64 * 1024); // no data blocks
        // The mask 07777 removes the file type from the mode. With a umask of 022 the expected
        // mode is 0644, with 077 it is 0600.
        QCOMPARE(created.st_mode & 07777, 0644 & ~currentUmask());
        QCOMPARE(created.st_mtim.tv_sec, time_t(1600000000));
        QCOMPARE(created.st_atim.tv_sec, time_t(1600000060));
        QCOMPARE(status(file), QByteArray("O"));
        QCOMPARE(pin(file), QByteArray("U"));
        // Creating a placeholder is not reported to the host as a change of status.
        QVERIFY(HostCommandRecorder::commands().isEmpty());
    }

    void createOverAnExistingFileKeepsIt()
    {
        // A file the user saved where the placeholder was to go.
        const QString file = path("saved.txt");
        QVERIFY(writeFile(file, "the user's words"));
        const FileStatus server = serverFile(5000000, 1600000000);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Call to open failed for file "));
        // An existing file makes the creation fail before anything is written: the content stays
        // and neither attribute is set.
        QVERIFY(!_connector->vfsCreatePlaceHolder("saved.txt", _folder->path() + "/", &server));
        QCOMPARE(readFile(file), QByteArray("the user's words"));
        QVERIFY(status(file).isNull());
        QVERIFY(pin(file).isNull());
    }

    void createFolderPlaceholder_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("new") << false;
        QTest::newRow("already there") << true;
    }

    // Unlike a file, a folder that already exists is accepted. It is marked and gets the server's
    // modification time like a new one.
    void createFolderPlaceholder()
    {
        QFETCH(bool, exists);
        const QString folder = path("sub");
        if (exists)
            QVERIFY(QDir().mkdir(folder));
        FileStatus server = serverFile(0, 1500000000);
        server.type = FileStatus::Type::Folder;
        QVERIFY(_connector->vfsCreatePlaceHolder("sub", _folder->path() + "/", &server));
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(status(folder), QByteArray("O"));
        QCOMPARE(pin(folder), QByteArray("U"));
        QCOMPARE(statOf(folder).st_mtim.tv_sec, time_t(1500000000));
        // Checked only for a folder the connector made itself; an existing one has the mode that
        // mkdir gave it.
        if (!exists)
            QCOMPARE(statOf(folder).st_mode & 07777, 0755 & ~currentUmask());
    }

    // A null status is refused before anything is created in the folder.
    void createWithoutStatus()
    {
        QTest::ignoreMessage(QtWarningMsg, "Bad parameters");
        QVERIFY(!_connector->vfsCreatePlaceHolder("x", _folder->path() + "/", nullptr));
        QVERIFY(!QFile::exists(path("x")));
    }

    void convertToPlaceholder_data()
    {
        QTest::addColumn<bool>("isHydrated");
        QTest::addColumn<QByteArray>("expectedStatus");
        QTest::addColumn<QByteArray>("expectedPin");
        QTest::newRow("hydrated") << true << QByteArray("F") << QByteArray("P");
        QTest::newRow("online only") << false << QByteArray("O") << QByteArray("U");
    }

    // Converting only sets the two attributes. The content stays even when the file is marked
    // online only.
    void convertToPlaceholder()
    {
        QFETCH(bool, isHydrated);
        const QString file = path("file");
        QVERIFY(writeFile(file, "content"));
        QVERIFY(_connector->vfsConvertToPlaceHolder(file, isHydrated));
        QTEST(status(file), "expectedStatus");
        QTEST(pin(file), "expectedPin");
        QCOMPARE(readFile(file), QByteArray("content"));
        QVERIFY(HostCommandRecorder::commands().isEmpty());
    }

    // The read-only row shows that a file without write permission can be dehydrated too and has
    // its mode back afterwards.
    void dehydrate_data()
    {
        QTest::addColumn<mode_t>("mode");
        QTest::newRow("writable") << mode_t(0644);
        QTest::newRow("read-only") << mode_t(0444);
    }

    void dehydrate()
    {
        QFETCH(mode_t, mode);
        // In a hydrated folder, which goes online only with its one file.
        QVERIFY(buildTree(_folder->path(), { "d/:F:P" }));
        // Cleaned because it is compared as text with the path in the command reported for the
        // folder.
        const QString folder = QDir::cleanPath(path("d"));
        const QString file = path("d/file.bin");
        QVERIFY(writeFile(file, randomBytes(10000)));
        QVERIFY(setAttribute(file, WispExtConnector::statusAttributeName, "F"));
        QVERIFY(setAttribute(file, WispExtConnector::pinStateAttributeName, "U"));
        // utimensat takes the access time first and the modification time second. The two differ,
        // so the checks below can tell them apart.
        const timespec times[2] = { seconds(1400000000), seconds(1300000000) };
        // Set after the writing, which would change the modification time again. The mode comes
        // last, because a read-only file could no longer be written or given attributes by an
        // ordinary user.
        QVERIFY(::utimensat(AT_FDCWD, file.toUtf8().constData(), times, 0) == 0);
        QVERIFY(::chmod(file.toUtf8().constData(), mode) == 0);

        QVERIFY(_connector->vfsDehydratePlaceHolder(file, true));
        // Read before the content is, since reading the file may move its access time.
        const struct stat after = statOf(file);
        QCOMPARE(qint64(after.st_size), 10000);
        QCOMPARE(after.st_atim.tv_sec, time_t(1400000000));
        QCOMPARE(after.st_mtim.tv_sec, time_t(1300000000));
        QCOMPARE(after.st_mode & 07777, mode);
        // The size stays at 10000, but the random bytes are gone and zeros are read in their
        // place.
        QCOMPARE(readFile(file), QByteArray(10000, '\0'));
        QCOMPARE(status(file), QByteArray("O"));
        QCOMPARE(status(folder), QByteArray("O"));
        // The order is part of the check: the file is reported first, and then the folder, which
        // goes online only because its single file did.
        QCOMPARE(HostCommandRecorder::commands(), (QStringList { "STATUS:ONLINE:" + file, "STATUS:ONLINE:" + folder }));
    }

    // Only an online-only file leads to a request to the host. A hydrated file and one without a
    // status need nothing and count as success, while a fetch already under way gives false.
    void hydrationRequest_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("requested");

        QTest::newRow("online only") << QByteArray("O") << true << true;
        QTest::newRow("hydrated") << QByteArray("F") << true << false;
        QTest::newRow("syncing") << QByteArray("H45") << false << false;
        QTest::newRow("no status") << QByteArray() << true << false;
    }

    void hydrationRequest()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, result);
        QFETCH(bool, requested);

        const QString file = path("file");
        QVERIFY(writeFile(file, QByteArray()));
        // A null value stands for a file without the attribute, which differs from one whose
        // attribute is empty.
        if (!value.isNull())
            QVERIFY(setAttribute(file, WispExtConnector::statusAttributeName, value));
        if (!result)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Call to getxattr failed for file "));
        QCOMPARE(_connector->vfsHydratePlaceHolder(file), result);
        QCOMPARE(HostCommandRecorder::commands(),
            requested ? QStringList { "MAKE_AVAILABLE_LOCALLY_DIRECT:" + file } : QStringList());
        // Asking for a hydration leaves the status alone; the host is only told to fetch the file.
        QCOMPARE(status(file), value);
    }

    // Three outcomes are told apart: applied, skipped and still successful, and refused with an
    // error. New metadata is applied only to an online-only file.
    void updateMetadata_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<bool>("refused");

        QTest::newRow("online only") << QByteArray("O") << true << false;
        QTest::newRow("hydrated") << QByteArray("F") << false << false;
        QTest::newRow("syncing") << QByteArray("H45") << false << false;
        QTest::newRow("no status") << QByteArray() << false << false;
        // Perhaps the user's content, which only finishing the dehydration may judge.
        QTest::newRow("dehydration not ended") << QByteArray("D") << false << true;
    }

    void updateMetadata()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, applied);
        QFETCH(bool, refused);

        const QString file = path("file");
        // An online-only file holds zeros, as a placeholder would. The others get random bytes, so
        // any change to their content shows.
        const QByteArray content = applied ? QByteArray(100, '\0') : randomBytes(100);
        QVERIFY(writeFile(file, content));
        const timespec times[2] = { seconds(1200000000), seconds(1200000000) };
        QVERIFY(::utimensat(AT_FDCWD, file.toUtf8().constData(), times, 0) == 0);
        if (!value.isNull())
            QVERIFY(setAttribute(file, WispExtConnector::statusAttributeName, value));

        const FileStatus server = serverFile(200, 1700000000);
        // A value the connector would not write itself, which shows that the error text is set
        // only when the update is refused.
        QString error = "untouched";
        QCOMPARE(_connector->vfsUpdateMetadata(file, &server, &error), !refused);
        QCOMPARE(error, refused ? QStringLiteral("The dehydration of %1 has not ended").arg(file) : QStringLiteral("untouched"));
        const struct stat after = statOf(file);
        // When applied, the file grows from 100 to the server's 200 bytes and the added part reads
        // as zeros. In every other case size, time and content stay as they were.
        QCOMPARE(qint64(after.st_size), applied ? 200 : 100);
        QCOMPARE(after.st_mtim.tv_sec, time_t(applied ? 1700000000 : 1200000000));
        QCOMPARE(readFile(file), applied ? QByteArray(200, '\0') : content);
        QCOMPARE(status(file), value);
        QVERIFY(HostCommandRecorder::commands().isEmpty());
    }

    void fetchStatus_data()
    {
        QTest::addColumn<qint64>("placeholderSize");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("downloadedSize"); // -1: no temporary file
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<QByteArray>("statusAfter");

        // The percentage goes up in steps of five: 2500 of 10000 is exactly 25 and stays H25,
        // while 2501 is just above 25 and becomes H30.
        QTest::newRow("a quarter") << qint64(10000) << qint64(2500) << qint64(-1) << true << false << QByteArray("H25");
        QTest::newRow("rounded up") << qint64(10000) << qint64(2501) << qint64(-1) << true << false << QByteArray("H30");
        // A size of zero cannot be divided by, and the expected result is 100 percent. The fetch
        // does not count as finished, since the 5 bytes received are not the placeholder's size.
        QTest::newRow("empty placeholder")
            << qint64(0) << qint64(5) << qint64(-1) << true << false << QByteArray("H100");
        QTest::newRow("complete") << qint64(10000) << qint64(10000) << qint64(10000) << true << true << QByteArray("F");
        // This row and the next lie on both sides of a boundary: 4096000 bytes fill one chunk
        // exactly, and one byte more needs a second.
        QTest::newRow("one full chunk")
            << qint64(4096000) << qint64(4096000) << qint64(4096000) << true << true << QByteArray("F");
        QTest::newRow("two chunks") << qint64(4096001) << qint64(4096001) << qint64(4096001) << true << true
                                    << QByteArray("F");
        // Everything was reported as received, so the fetch is finished, but the temporary file is
        // one byte short. The call fails and the status stays at the H95 set beforehand.
        QTest::newRow("download too short")
            << qint64(10000) << qint64(10000) << qint64(9999) << false << true << QByteArray("H95");
        QTest::newRow("download too long")
            << qint64(10000) << qint64(10000) << qint64(10001) << false << true << QByteArray("H95");
        QTest::newRow("download missing")
            << qint64(10000) << qint64(10000) << qint64(-1) << false << true << QByteArray("H95");
    }

    void fetchStatus()
    {
        QFETCH(qint64, placeholderSize);
        QFETCH(qint64, received);
        QFETCH(qint64, downloadedSize);
        QFETCH(bool, result);
        QFETCH(bool, finished);
        QFETCH(QByteArray, statusAfter);

        const FileStatus server = serverFile(placeholderSize, 1600000000);
        QVERIFY(_connector->vfsCreatePlaceHolder("file.bin", _folder->path() + "/", &server));
        const QString file = path("file.bin");
        // A value that no row expects to be computed, so H95 afterwards means that the status was
        // not touched.
        QVERIFY(setAttribute(file, WispExtConnector::statusAttributeName, "H95"));
        const QString download = path("download.tmp");
        const QByteArray content = downloadedSize < 0 ? QByteArray() : randomBytes(downloadedSize);
        if (downloadedSize >= 0)
            QVERIFY(writeFile(download, content));

        // Both outputs start with the opposite of what is expected, so the test fails if the call
        // leaves one of them unset.
        bool canceled = true;
        bool isFinished = !finished;
        QCOMPARE(_connector->vfsUpdateFetchStatus(download, file, received, canceled, isFinished, true), result);
        QVERIFY(!canceled);
        QCOMPARE(isFinished, finished);
        QCOMPARE(status(file), statusAfter);
        const struct stat after = statOf(file);
        QCOMPARE(qint64(after.st_size), placeholderSize);
        // Copying the download into the placeholder would set a new modification time, so the
        // server's time has to be put back.
        QCOMPARE(after.st_mtim.tv_sec, time_t(1600000000));

        const bool completed = result && finished;
        // Only a finished fetch with a download of the right size fills the placeholder. After
        // progress alone, or after a failure, it still reads as zeros.
        if (completed)
            QVERIFY(readFile(file) == content);
        else
            QVERIFY(readFile(file) == QByteArray(placeholderSize, '\0'));
        QVERIFY(_fake->waitForClients());
        // The extension is told exactly once, and only on completion. Progress and failures send
        // it nothing.
        QTRY_COMPARE(_fake->requests("updateFetchStatus").size(), completed ? 1 : 0);
        if (completed)
            QCOMPARE(_fake->requests("updateFetchStatus").at(0).arguments.mid(1), QStringList({ file, "OK" }));
    }
};

// The test object lives until the end of the program, and the folder of the last test and the fake
// go with it.
QTEST_GUILESS_MAIN(TestWispPlaceholders)
#include "testwispplaceholders.moc"
