/*
 * Runs Qt tests of the local directory listing and single-path status functions against real
 * files, links, a fifo and a socket in temporary directories. Most listing tests go through
 * listDirectory, which drains a handle into a map by name and gives an empty map on failure, so
 * their size checks also catch read errors. Expected values come from lstat or from what the test
 * itself wrote. Two Vfs subclasses stand in for placeholder plug-ins: one records how it is
 * called, the other reads a journal while the test thread writes to it. errno carries part of the
 * result, because a null entry means either the end or an error.
 */
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tidel_vio_local.h"
#include "vfs.h"

#include <QtConcurrent>
#include <QtTest>

#include <cerrno>
#include <map>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace LNT;

namespace {

/// A Vfs that marks files with a suffix as placeholders and records from where
/// and how it was asked.
class RecordingVfs : public VfsOff
{
public:
    RecordingVfs()
        : VfsOff(nullptr)
    {
    }

    // Called from whichever thread does the listing, so the counters and sets are updated under
    // the mutex. It returns true even for entries whose type it leaves alone.
    bool statTypeVirtualFile(tidel_file_stat_t *stat, void *statData, const QString &directoryPath) override
    {
        QMutexLocker lock(&_mutex);
        ++calls;
        threads.insert(QThread::currentThread());
        directoryPaths.insert(directoryPath);
        if (statData)
            ++callsWithStatData;
        // Checking the type as well as the suffix keeps a directory such as "sub.nimbra" a
        // directory.
        if (stat->type == ItemTypeFile && stat->name.endsWith(".nimbra"))
            stat->type = ItemTypeVirtualFile;
        return true;
    }

    // These fields are public and read without the mutex, so read them after the listing has
    // finished.
    int calls = 0;
    int callsWithStatData = 0;
    QSet<QThread *> threads;
    QSet<QString> directoryPaths;

private:
    QMutex _mutex;
};

/// A Vfs that types an entry by its journal record, from the listing thread,
/// as a plug-in that keeps its placeholders in the journal does.
class JournalReadingVfs : public VfsOff
{
public:
    JournalReadingVfs()
        : VfsOff(nullptr)
    {
    }

    // Counts a failed journal read apart from an absent record. With no valid record the call
    // succeeds and the type found on disk stays.
    bool statTypeVirtualFile(tidel_file_stat_t *stat, void *, const QString &) override
    {
        ++calls;
        SyncJournalFileRecord record;
        if (!params().journal->getFileRecord(stat->name, &record)) {
            ++failures;
            return false;
        }
        if (record.isValid() && record._type == ItemTypeVirtualFile)
            stat->type = ItemTypeVirtualFile;
        return true;
    }

    // Atomic because the listing thread increments them without a lock while the test object lives
    // on another thread.
    std::atomic<int> calls { 0 };
    std::atomic<int> failures { 0 };
};

/// Lists a whole directory; the records by name.
std::map<QByteArray, tidel_file_stat_t> listDirectory(const QString &path, Vfs *vfs = nullptr)
{
    std::map<QByteArray, tidel_file_stat_t> entries;
    tidel_vio_handle_t *handle = tidel_vio_local_opendir(path);
    if (!handle)
        return entries;
    // A null entry means both "end" and "error"; errno tells them apart only if it is zero before
    // each read, hence the second reset inside the loop.
    errno = 0;
    while (auto entry = tidel_vio_local_readdir(handle, vfs)) {
        // Keyed by name, so a name delivered twice would collapse into one entry; the map's size
        // counts distinct names.
        entries[entry->name] = *entry;
        errno = 0;
    }
    // Saved before closing, since the close may change errno.
    const int readError = errno;
    tidel_vio_local_closedir(handle);
    // A partial listing is dropped, so a caller sees no entries instead of a plausible but short
    // set.
    if (readError != 0)
        entries.clear();
    return entries;
}

// Uses lstat, so for a link it gives the link's own inode and size, the size being the length of
// the target path.
struct stat linkStatus(const QString &path)
{
    struct stat status = {};
    lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

// Binding creates the socket's entry in the file system, and that entry stays after the descriptor
// is closed. Nothing needs to listen on it.
bool makeUnixSocket(const QString &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // The path must leave room for a terminating null, which the zeroed address supplies. With a
    // 108-byte sun_path, 107 bytes is the longest path accepted.
    if (size_t(encoded.size()) >= sizeof(address.sun_path)) {
        close(fd);
        return false;
    }
    memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

// A failed check here returns from this helper alone: the test is marked as failed, but the
// calling function carries on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

} // namespace

// The shared tree is filled once and afterwards only read. Tests that add or remove entries make
// their own temporary directory, so they do not disturb the entry count checked in entryTypes.
class TestVio : public QObject
{
    Q_OBJECT

    QTemporaryDir _tree;

private slots:
    // Qt Test runs this before the other tests. It creates seven entries, a number entryTypes
    // checks, so adding one here means changing it there. The five bytes of "file" are likewise
    // checked in statOfOnePath.
    void initTestCase()
    {
        QVERIFY(_tree.isValid());
        const QString root = _tree.path();
        writeFile(root + QStringLiteral("/file"), "12345");
        writeFile(root + QStringLiteral("/.dotfile"), "x");
        QVERIFY(QDir(root).mkdir(QStringLiteral("dir")));
        QVERIFY(QFile::link(root + QStringLiteral("/dir"), root + QStringLiteral("/linkToDir")));
        // The target must stay absent: it makes this link dangle, and
        // statOfMissingPathResetsRecord uses the same path.
        QVERIFY(QFile::link(root + QStringLiteral("/missing"), root + QStringLiteral("/danglingLink")));
        QCOMPARE(mkfifo(QFile::encodeName(root + QStringLiteral("/fifo")).constData(), 0600), 0);
        QVERIFY(makeUnixSocket(root + QStringLiteral("/socket")));
    }

    void entryTypes_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("type");
        QTest::newRow("regular file") << QByteArray("file") << int(ItemTypeFile);
        QTest::newRow("dot file, not hidden") << QByteArray(".dotfile") << int(ItemTypeFile);
        QTest::newRow("directory") << QByteArray("dir") << int(ItemTypeDirectory);
        // Links are never followed, whatever they point to.
        QTest::newRow("link to directory") << QByteArray("linkToDir") << int(ItemTypeSymlink);
        QTest::newRow("dangling link") << QByteArray("danglingLink") << int(ItemTypeSymlink);
        QTest::newRow("unix socket") << QByteArray("socket") << int(ItemTypeSymlink);
        // An entry of type ItemTypeSkip is still delivered by the listing; it is not left out.
        QTest::newRow("fifo") << QByteArray("fifo") << int(ItemTypeSkip);
    }
    void entryTypes()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, type);
        const auto entries = listDirectory(_tree.path());
        QCOMPARE(entries.size(), size_t(7));
        QVERIFY(entries.count(".") == 0 && entries.count("..") == 0);
        const auto found = entries.find(name);
        QVERIFY(found != entries.end());
        const tidel_file_stat_t &entry = found->second;
        QCOMPARE(int(entry.type), type);
        QVERIFY(!entry.isHidden);

        // The entry's own status, not the status of what a link points to.
        const struct stat status = linkStatus(_tree.path() + QLatin1Char('/') + QString::fromUtf8(name));
        QCOMPARE(entry.inode, uint64_t(status.st_ino));
        QCOMPARE(entry.size, int64_t(status.st_size));
        QCOMPARE(entry.modtime, int64_t(status.st_mtime));
        // Zero is accepted as "no creation time". Otherwise it must lie within ten minutes of now,
        // as the tree was made by this run.
        if (entry.creationTime != 0)
            QVERIFY(qAbs(entry.creationTime - QDateTime::currentSecsSinceEpoch()) < 600);
    }

    void emptyDirectoryEndsAtOnce()
    {
        QTemporaryDir empty;
        tidel_vio_handle_t *handle = tidel_vio_local_opendir(empty.path());
        QVERIFY(handle);
        errno = 0;
        QVERIFY(!tidel_vio_local_readdir(handle, nullptr));
        QCOMPARE(errno, 0);
        QCOMPARE(tidel_vio_local_closedir(handle), 0);
    }

    void missingDirectoryGivesNoHandle()
    {
        errno = 0;
        QVERIFY(!tidel_vio_local_opendir(_tree.path() + QStringLiteral("/nowhere")));
        QCOMPARE(errno, ENOENT);
    }

    void entryRemovedWhileListingIsSkipped()
    {
        QTemporaryDir directory;
        writeFile(directory.filePath(QStringLiteral("a")), "aaaa");
        writeFile(directory.filePath(QStringLiteral("b")), "bbbb");
        tidel_vio_handle_t *handle = tidel_vio_local_opendir(directory.path());
        QVERIFY(handle);
        // The first call reads the whole small directory into the stream's
        // buffer; the other name is then removed before its status is read.
        const auto first = tidel_vio_local_readdir(handle, nullptr);
        QVERIFY(first);
        QCOMPARE(first->type, ItemTypeFile);
        // The order of directory entries is not fixed, so the test removes whichever name did not
        // come first.
        const QByteArray other = first->name == "a" ? "b" : "a";
        QVERIFY(QFile::remove(directory.filePath(QString::fromUtf8(other))));

        RecordingVfs vfs;
        const auto second = tidel_vio_local_readdir(handle, &vfs);
        QVERIFY(second);
        QCOMPARE(second->name, other);
        // The entry keeps its name but carries no status: the type is skip and the numbers are
        // zero.
        QCOMPARE(second->type, ItemTypeSkip);
        QCOMPARE(second->size, int64_t(0));
        QCOMPARE(second->modtime, int64_t(0));
        QCOMPARE(second->inode, uint64_t(0));
        QCOMPARE(vfs.calls, 1); // the Vfs is asked even then
        // The failed status read left its errno behind; the end of the
        // directory must still read as the end, not as a read error.
        QVERIFY(!tidel_vio_local_readdir(handle, nullptr));
        // Unlike listDirectory, this test does not reset errno before the last call, so the zero
        // has to come from the read function itself.
        QCOMPARE(errno, 0);
        tidel_vio_local_closedir(handle);
    }

    void namesCrossUnchanged()
    {
        // Neither the folder's path nor the entry names are rewritten into
        // another normalisation form: each name still leads to its file.
        QTemporaryDir directory;
        // The folder uses one code point for its accented letter, the file name a letter plus a
        // combining mark. Rewriting to either form would therefore change one of the two.
        const QString composedFolder = QStringLiteral("caf\u00e9");
        const QString decomposedName = QStringLiteral("na\u0308me");
        QVERIFY(QDir(directory.path()).mkdir(composedFolder));
        writeFile(directory.path() + QLatin1Char('/') + composedFolder + QLatin1Char('/') + decomposedName, "x");

        const auto entries = listDirectory(directory.path() + QLatin1Char('/') + composedFolder);
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(entries.begin()->first, decomposedName.toUtf8());
        QCOMPARE(entries.begin()->second.type, ItemTypeFile);

        // The same visible names in the opposite form are different byte sequences, so neither may
        // lead to the existing folder or file.
        const QString decomposedFolder = composedFolder.normalized(QString::NormalizationForm_D);
        QVERIFY(!tidel_vio_local_opendir(directory.path() + QLatin1Char('/') + decomposedFolder));
        tidel_file_stat_t status;
        const QByteArray composedNamePath = (directory.path() + QLatin1Char('/') + composedFolder + QLatin1Char('/')
            + decomposedName.normalized(QString::NormalizationForm_C)).toUtf8();
        QCOMPARE(tidel_vio_local_stat(composedNamePath.constData(), &status), -1);
    }

    void namesOutsideUtf8KeepTheirBytes()
    {
        // A name some other program wrote in a legacy encoding: it must still
        // be listed as the file it is, never as a name that leads nowhere.
        QTemporaryDir directory;
        // The byte 0xE9 would start a three-byte UTF-8 sequence, but "-" cannot continue one, so
        // the name is not valid UTF-8.
        const QByteArray rawName("caf\xe9-latin1.txt");
        const QByteArray rawPath = QFile::encodeName(directory.path()) + '/' + rawName;
        // Created through the C library because a round trip through QString would not preserve
        // that byte.
        FILE *file = fopen(rawPath.constData(), "w");
        QVERIFY(file);
        fputs("12", file);
        fclose(file);

        const auto entries = listDirectory(directory.path());
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(entries.begin()->first, rawName);
        QCOMPARE(entries.begin()->second.type, ItemTypeFile);
        QCOMPARE(entries.begin()->second.size, int64_t(2));

        tidel_file_stat_t status;
        QCOMPARE(tidel_vio_local_stat(rawPath.constData(), &status), 0);
        // Equal inodes show that the listed name and the raw path mean the same file.
        QCOMPARE(status.inode, entries.begin()->second.inode);
    }

    void vfsRefinesTypesOnListingThread()
    {
        QTemporaryDir directory;
        writeFile(directory.filePath(QStringLiteral("plain.txt")), "x");
        writeFile(directory.filePath(QStringLiteral("placeholder.txt.nimbra")), "");
        QVERIFY(QDir(directory.path()).mkdir(QStringLiteral("sub.nimbra")));

        RecordingVfs vfs;
        // Discovery lists on the global thread pool.
        const auto entries = QtConcurrent::run([&] { return listDirectory(directory.path(), &vfs); }).result();
        QCOMPARE(entries.size(), size_t(3));
        QCOMPARE(entries.at("plain.txt").type, ItemTypeFile);
        QCOMPARE(entries.at("placeholder.txt.nimbra").type, ItemTypeVirtualFile);
        QCOMPARE(entries.at("sub.nimbra").type, ItemTypeDirectory);
        // One call for each of the three entries; "." and ".." are not passed on.
        QCOMPARE(vfs.calls, 3);
        QCOMPARE(vfs.callsWithStatData, 0);
        QCOMPARE(vfs.threads.size(), 1);
        QVERIFY(!vfs.threads.contains(QThread::currentThread()));
        QCOMPARE(vfs.directoryPaths, QSet<QString> { directory.path() });

        // The mode without placeholders leaves the types as they are.
        VfsOff off(nullptr);
        QCOMPARE(listDirectory(directory.path(), &off).at("placeholder.txt.nimbra").type, ItemTypeFile);
    }

    void listingUsesJournalBesideEventLoop()
    {
        QTemporaryDir directory;
        const int files = 3000;
        for (int i = 0; i < files; ++i)
            writeFile(directory.filePath(QStringLiteral("f%1").arg(i)), QByteArray());
        // The journal logs every record it writes.
        QLoggingCategory::setFilterRules(QStringLiteral("common.database.info=false"));
        // The journal has a folder of its own, so its database files do not add to the 3000 listed
        // entries.
        QTemporaryDir journalFolder;
        SyncJournalDb journal(journalFolder.filePath(QStringLiteral(".sync_test.db")));
        // Every other file is a placeholder.
        for (int i = 0; i < files; i += 2) {
            SyncJournalFileRecord record;
            record._path = QByteArray("f") + QByteArray::number(i);
            record._type = ItemTypeVirtualFile;
            // Inodes here run from 1 to 2999. The records written during the listing start at 3000
            // + 0 + 1 = 3001, so no inode is used twice.
            record._inode = quint64(i + 1);
            QVERIFY(journal.setFileRecord(record));
        }

        JournalReadingVfs vfs;
        VfsSetupParams params;
        params.localPath = directory.path();
        params.journal = &journal;
        QString error;
        // Must come before the listing, as the Vfs takes the journal from its parameters.
        QVERIFY(vfs.start(params, error));

        auto listing = QtConcurrent::run([&] { return listDirectory(directory.path(), &vfs); });
        // Meanwhile the event-loop thread writes other records and goes
        // through commit points.
        int writes = 0;
        // The second condition guarantees at least one write even if the listing has already
        // finished.
        while (!listing.isFinished() || writes == 0) {
            SyncJournalFileRecord record;
            record._path = QByteArray("elsewhere/") + QByteArray::number(writes);
            record._type = ItemTypeFile;
            record._inode = quint64(files + writes + 1);
            QVERIFY(journal.setFileRecord(record));
            QVERIFY(journal.commitIfNeededAndStartNewTransaction(QStringLiteral("listing test")));
            ++writes;
        }
        const auto entries = listing.result();
        QCOMPARE(entries.size(), size_t(files));
        QCOMPARE(vfs.calls.load(), files);
        QCOMPARE(vfs.failures.load(), 0);
        for (const auto &entry : entries) {
            // Dropping the "f" gives the number: "f42" becomes 42, which is even and so has a
            // placeholder record, while "f43" has none and stays a file.
            const int number = entry.first.mid(1).toInt();
            QCOMPARE(entry.second.type, number % 2 == 0 ? ItemTypeVirtualFile : ItemTypeFile);
        }
        QVERIFY(journal.commit(QStringLiteral("done"), false));
        QLoggingCategory::setFilterRules(QString());
    }

    void statOfOnePath()
    {
        tidel_file_stat_t status;
        const QByteArray file = (_tree.path() + QStringLiteral("/file")).toUtf8();
        QCOMPARE(tidel_vio_local_stat(file.constData(), &status), 0);
        QCOMPARE(status.type, ItemTypeFile);
        QCOMPARE(status.size, int64_t(5));
        QCOMPARE(status.inode, uint64_t(linkStatus(_tree.path() + QStringLiteral("/file")).st_ino));
        // The caller already knows the path, so the name is left empty, unlike in a listing.
        QVERIFY(status.name.isEmpty());

        const QByteArray link = (_tree.path() + QStringLiteral("/linkToDir")).toUtf8();
        QCOMPARE(tidel_vio_local_stat(link.constData(), &status), 0);
        QCOMPARE(status.type, ItemTypeSymlink);
    }

    // The record is filled with values that differ from the expected ones, so a field the failed
    // call leaves untouched shows up.
    void statOfMissingPathResetsRecord()
    {
        tidel_file_stat_t status;
        status.type = ItemTypeDirectory;
        status.size = 7;
        status.modtime = 99;
        status.inode = 3;
        status.name = "stale";
        const QByteArray missing = (_tree.path() + QStringLiteral("/missing")).toUtf8();
        errno = 0;
        QCOMPARE(tidel_vio_local_stat(missing.constData(), &status), -1);
        QCOMPARE(errno, ENOENT);
        QCOMPARE(status.type, ItemTypeSkip);
        QCOMPARE(status.size, int64_t(0));
        QCOMPARE(status.modtime, int64_t(0));
        QCOMPARE(status.inode, uint64_t(0));
        QVERIFY(status.name.isEmpty());
    }
};

// Starts without a GUI, so the tests need no display.
QTEST_GUILESS_MAIN(TestVio)
#include "testvio.moc"
