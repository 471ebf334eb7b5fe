/*
 * Exercises comparison, time stamp, removal, inode and permission helpers on real files in
 * temporary folders. Results are read back through stat, lstat or Qt where possible, so that a
 * helper is not judged by its own answer alone. The removal tests collect the callback's reports
 * in a list and compare them with the entries that should have gone. Expected log messages are
 * registered before the call that emits them, because Qt Test fails a slot whose announced message
 * never arrives.
 */
#include "filesystem.h"

#include <QtTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace LNT;

namespace {

// A failed check in here is recorded for the running test but returns only from this helper, so
// the caller carries on. The file is closed on return, which puts the content on disk before the
// caller sets times or compares.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

/// Makes a file impossible to remove: through its parent folder's permissions
/// for an ordinary user, through the immutable flag for root (which ignores
/// permissions). `release` undoes it so that the temporary folder can go.
class UndeletableFile
{
public:
    explicit UndeletableFile(const QString &path)
        : _path(path)
        , _folder(QFileInfo(path).absolutePath())
    {
        // Removing an entry needs write permission on its folder, not on the file. Read and
        // execute stay on, so the folder can still be listed and entered while nothing in it can
        // be unlinked.
        if (geteuid() != 0) {
            _isLocked = QFile::setPermissions(_folder, QFile::ReadOwner | QFile::ExeOwner);
            return;
        }
        _isLocked = setImmutable(true);
    }
    // Covers the early returns of a failing QVERIFY. The lock has to be declared after the
    // QTemporaryDir, so that it is destroyed first and the folder can then be cleaned up.
    ~UndeletableFile() { release(); }

    bool isLocked() const { return _isLocked; }

    void release()
    {
        // Makes a second call harmless: the test releases by hand and the destructor calls this
        // again. It also keeps a lock that was never obtained from changing permissions.
        if (!_isLocked)
            return;
        if (geteuid() != 0)
            QFile::setPermissions(_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        else
            setImmutable(false);
        _isLocked = false;
    }

private:
    bool setImmutable(bool immutable)
    {
        // The flag calls work on an open descriptor, and read access is enough for them, so the
        // content is never at risk.
        const int fd = open(QFile::encodeName(_path).constData(), O_RDONLY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // Only the immutable bit is changed in the flags just read. Writing a bare value
            // instead would wipe the other attributes the file may carry.
            flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return done;
    }

    QString _path;
    QString _folder;
    bool _isLocked = false;
};

using Removal = QPair<QString, bool>;

/// The permission bits as stored; QFile's "user" bits would show what root may do.
unsigned modeBits(const QString &path)
{
    struct stat status = {};
    // Zero stands for a file that cannot be examined, so callers must not take 0 for a real mode
    // without checking.
    if (stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    // The mask cuts off the file type: a regular file with st_mode 0100644 gives 0644.
    return status.st_mode & 07777;
}

} // namespace

class TestFileSystemSync : public QObject
{
    Q_OBJECT

private slots:
    void fileEquals_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("equal");
        // One byte more than 16384, so a comparison in blocks of that size has to go on to a
        // second block holding a single byte. Index 16384 is that byte.
        const QByteArray large(16385, 'a');
        QByteArray lastByte = large;
        lastByte[16384] = 'b';
        QByteArray firstByte = large;
        firstByte[0] = 'b';
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("equal, two blocks") << large << large << true;
        QTest::newRow("last byte of second block differs") << large << lastByte << false;
        QTest::newRow("first byte differs") << large << firstByte << false;
        // 16385 bytes against the first 16384 of them: the common part is identical, so only the
        // length tells the files apart.
        QTest::newRow("one is a prefix") << large << large.left(16384) << false;
        QTest::newRow("one empty") << QByteArray() << QByteArray("x") << false;
    }
    void fileEquals()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, equal);
        QTemporaryDir directory;
        writeFile(directory.filePath(QStringLiteral("one")), first);
        writeFile(directory.filePath(QStringLiteral("two")), second);
        QCOMPARE(FileSystem::fileEquals(directory.filePath(QStringLiteral("one")), directory.filePath(QStringLiteral("two"))),
            equal);
        // The same pair in swapped order, so that a shorter or empty file is tried on either side.
        QCOMPARE(FileSystem::fileEquals(directory.filePath(QStringLiteral("two")), directory.filePath(QStringLiteral("one"))),
            equal);
    }

    void fileEqualsMissingFile()
    {
        QTemporaryDir directory;
        writeFile(directory.filePath(QStringLiteral("one")), QByteArray());
        // The existing file is empty on purpose: neither side yields any data, and a missing file
        // must still not pass for an empty one.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^fileEquals: Failed to open .* or .*missing\"$")));
        QVERIFY(!FileSystem::fileEquals(directory.filePath(QStringLiteral("one")), directory.filePath(QStringLiteral("missing"))));
    }

    void modificationTimes()
    {
        QTemporaryDir directory;
        const QString file = directory.filePath(QStringLiteral("file"));
        writeFile(file, "content");
        // From here on, a warning fails the slot. This shows that the time was read directly,
        // without the fallback tested in the next slot.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QVERIFY(FileSystem::setModTime(file, 1234567890));
        QCOMPARE(qint64(FileSystem::getModTime(file)), qint64(1234567890));
        struct stat status = {};
        QCOMPARE(stat(QFile::encodeName(file).constData(), &status), 0);
        QCOMPARE(qint64(status.st_mtime), qint64(1234567890));
        // Setting the modification time moves the access time to the same value.
        QCOMPARE(qint64(status.st_atime), qint64(1234567890));
    }

    void modificationTimeZeroFallsBack()
    {
        QTemporaryDir directory;
        const QString file = directory.filePath(QStringLiteral("file"));
        writeFile(file, "content");
        QVERIFY(FileSystem::setModTime(file, 0));
        // A time of 0 is a valid stamp, yet the getter takes it for a failed lookup: it warns and
        // asks QFileInfo, which answers 0 again. The result is right, but the warning is part of
        // the behaviour.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^Could not get modification time for .* with tidel, using QFileInfo \\(file renamed\\?\\)$")));
        QCOMPARE(qint64(FileSystem::getModTime(file)), qint64(0));
    }

    void setModTimeOfMissingFile()
    {
        QTemporaryDir directory;
        // The pattern is filled with ENOENT, so the logged errno must be that of the missing file
        // and not one left by a later call.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^Error setting mtime for .*missing\" failed: rc -1 , errno: %1$").arg(ENOENT)));
        QVERIFY(!FileSystem::setModTime(directory.filePath(QStringLiteral("missing")), 1000));
    }

    void changeDetection_data()
    {
        QTest::addColumn<qint64>("sizeDelta");
        QTest::addColumn<qint64>("timeDelta");
        QTest::newRow("unchanged") << qint64(0) << qint64(0);
        QTest::newRow("size changed") << qint64(1) << qint64(0);
        QTest::newRow("time changed") << qint64(0) << qint64(-1);
        QTest::newRow("both changed") << qint64(-3) << qint64(5);
    }
    void changeDetection()
    {
        QFETCH(qint64, sizeDelta);
        QFETCH(qint64, timeDelta);
        QTemporaryDir directory;
        const QString file = directory.filePath(QStringLiteral("file"));
        writeFile(file, "12345");
        QVERIFY(FileSystem::setModTime(file, 1600000000));
        // The file on disk stays at 5 bytes and 1600000000; the deltas shift what the caller
        // claims to remember. The last row gives 5 - 3 = 2 bytes and time 1600000005, so the log
        // must read "size:  2 <-> 5 , mtime:  1600000005 <-> 1600000000".
        const qint64 previousSize = 5 + sizeDelta;
        const time_t previousTime = 1600000000 + timeDelta;
        const bool changed = sizeDelta != 0 || timeDelta != 0;

        QCOMPARE(FileSystem::fileChanged(file, previousSize, previousTime), changed);
        // The message is announced only for changed rows, since in the unchanged row it would
        // never come and the slot would fail.
        if (changed) {
            QTest::ignoreMessage(QtInfoMsg,
                QRegularExpression(QStringLiteral("^File \".*file\" has changed: size:  %1 <-> 5 , mtime:  %2 <-> 1600000000$")
                                       .arg(previousSize)
                                       .arg(qint64(previousTime))));
        }
        // The two helpers must give opposite answers for the same arguments.
        QCOMPARE(FileSystem::verifyFileUnchanged(file, previousSize, previousTime), !changed);
    }

    void removeRecursivelyKeepsLinkTargets()
    {
        QTemporaryDir outside;
        writeFile(outside.filePath(QStringLiteral("precious")), "keep me");
        QTemporaryDir directory;
        const QString top = directory.filePath(QStringLiteral("top"));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/a/b")));
        writeFile(top + QStringLiteral("/a/b/file"), "x");
        writeFile(top + QStringLiteral("/.hidden"), "x");
        // A link to a folder is the dangerous entry: descending into it would delete "precious"
        // outside the tree.
        QVERIFY(QFile::link(outside.path(), top + QStringLiteral("/a/linkToOutside")));
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("precious")), top + QStringLiteral("/linkToFile")));
        // Listed only as a "system" entry; left behind it would keep its folder.
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("missing")), top + QStringLiteral("/a/dangling")));

        QList<Removal> removed;
        QStringList errors;
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QVERIFY(FileSystem::removeRecursively(
            top, [&](const QString &path, bool isDir) { removed.append({ path, isDir }); }, &errors));
        QVERIFY(errors.isEmpty());
        QVERIFY(!QFileInfo::exists(top));
        QVERIFY(QFile::exists(outside.filePath(QStringLiteral("precious"))));

        // The links are expected with false, even the one that points to a folder: they are
        // removed as plain entries and not entered. The top folder itself is reported too.
        const QSet<Removal> expected { { top + QStringLiteral("/a/b/file"), false }, { top + QStringLiteral("/a/b"), true },
            { top + QStringLiteral("/a/linkToOutside"), false }, { top + QStringLiteral("/a/dangling"), false },
            { top + QStringLiteral("/a"), true },
            { top + QStringLiteral("/.hidden"), false }, { top + QStringLiteral("/linkToFile"), false }, { top, true } };
        QCOMPARE(QSet<Removal>(removed.begin(), removed.end()), expected);
        // A set swallows duplicates, so the sizes are compared as well: an entry reported twice
        // would give 9 reports against 8 expected.
        QCOMPARE(removed.size(), expected.size());
        // Every entry is reported before the folder that held it.
        for (int i = 0; i < removed.size(); ++i) {
            // No later path may lie below an earlier one. The added slash keeps siblings apart:
            // "top/a" is a prefix of "top/ab", but "top/a/" is not.
            for (int j = i + 1; j < removed.size(); ++j)
                QVERIFY2(!removed[j].first.startsWith(removed[i].first + QLatin1Char('/')), qPrintable(removed[j].first));
        }
    }

    // A trailing slash or "." makes the system follow the link, so the
    // spelling of the path must not lead the removal through it either.
    void removeRecursivelyNeverEntersALinkedFolder_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("plain") << QString();
        QTest::newRow("trailing slash") << QStringLiteral("/");
        QTest::newRow("two trailing slashes") << QStringLiteral("//");
        QTest::newRow("trailing dot") << QStringLiteral("/.");
    }
    void removeRecursivelyNeverEntersALinkedFolder()
    {
        QFETCH(QString, suffix);
        QTemporaryDir outside;
        writeFile(outside.filePath(QStringLiteral("precious")), "keep me");
        QTemporaryDir directory;
        const QString link = directory.filePath(QStringLiteral("top"));
        QVERIFY(QFile::link(outside.path(), link));
        // The link is always the same; only the spelling handed to the removal varies, for example
        // "top/." in the last row.
        const QString top = link + suffix;

        QList<Removal> removed;
        QStringList errors;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error removing folder \".*top[/.]*\"$")));
        QVERIFY(!FileSystem::removeRecursively(
            top, [&](const QString &path, bool isDir) { removed.append({ path, isDir }); }, &errors));
        QVERIFY(removed.isEmpty());
        // The message repeats the path as the caller wrote it, suffix included, and refusing the
        // link is a single error.
        QCOMPARE(errors, QStringList { QStringLiteral("Could not remove folder '%1'").arg(top) });
        QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList { QStringLiteral("precious") });
        // The link must survive as well as its target: a refused removal changes nothing and
        // reports nothing as removed.
        QVERIFY(QFileInfo(link).isSymLink());
    }

    void removeRecursivelyEmptyFolder()
    {
        QTemporaryDir directory;
        const QString top = directory.filePath(QStringLiteral("empty"));
        QVERIFY(QDir().mkdir(top));
        QList<Removal> removed;
        // The error list is optional and left out here.
        QVERIFY(FileSystem::removeRecursively(top, [&](const QString &path, bool isDir) { removed.append({ path, isDir }); }));
        QCOMPARE(removed, QList<Removal> { Removal(top, true) });
        QVERIFY(!QFileInfo::exists(top));
    }

    void removeRecursivelyGoesOnPastFailures()
    {
        QTemporaryDir directory;
        const QString top = directory.filePath(QStringLiteral("top"));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/locked")));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/free/deeper")));
        writeFile(top + QStringLiteral("/locked/file"), "x");
        writeFile(top + QStringLiteral("/free/deeper/file"), "x");
        writeFile(top + QStringLiteral("/loose"), "x");
        UndeletableFile lock(top + QStringLiteral("/locked/file"));
        // Without a working lock the file would simply be removed and the checks below would fail
        // for the wrong reason, so the test is skipped.
        if (!lock.isLocked())
            QSKIP("This file system cannot make a file undeletable");

        QList<Removal> removed;
        QStringList errors;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error removing  \".*/locked/file\" : ")));
        QVERIFY(!FileSystem::removeRecursively(
            top, [&](const QString &path, bool isDir) { removed.append({ path, isDir }); }, &errors));
        lock.release();

        // One error only: "locked" and "top" also stay because they are not empty, but that
        // follows from the first failure and adds no errors of its own.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("Error removing '%1': ").arg(top + QStringLiteral("/locked/file"))),
            qPrintable(errors.first()));
        QVERIFY(QFile::exists(top + QStringLiteral("/locked/file")));
        QVERIFY(!QFileInfo::exists(top + QStringLiteral("/free")));
        QVERIFY(!QFileInfo::exists(top + QStringLiteral("/loose")));
        // Neither "top" nor "locked" appears, since folders that stay must not be reported as
        // removed. "free" goes completely, which shows that the failure did not stop the work on
        // its siblings.
        const QSet<Removal> expected { { top + QStringLiteral("/free/deeper/file"), false },
            { top + QStringLiteral("/free/deeper"), true }, { top + QStringLiteral("/free"), true },
            { top + QStringLiteral("/loose"), false } };
        QCOMPARE(QSet<Removal>(removed.begin(), removed.end()), expected);
    }

    void removeRecursivelyMissingFolder()
    {
        QTemporaryDir directory;
        const QString missing = directory.filePath(QStringLiteral("missing"));
        QStringList errors;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Error removing folder \".*missing\"$")));
        // A null callback is accepted. A folder that is not there counts as a failure, not as work
        // already done.
        QVERIFY(!FileSystem::removeRecursively(missing, nullptr, &errors));
        QCOMPARE(errors, QStringList { QStringLiteral("Could not remove folder '%1'").arg(missing) });
    }

    void inode()
    {
        QTemporaryDir directory;
        const QString file = directory.filePath(QStringLiteral("file"));
        writeFile(file, "x");
        struct stat status = {};
        QCOMPARE(lstat(QFile::encodeName(file).constData(), &status), 0);
        quint64 inode = 0;
        QVERIFY(FileSystem::getInode(file, &inode));
        QCOMPARE(inode, quint64(status.st_ino));

        // 77 is an arbitrary marker: on failure the output must be left as it was, not cleared.
        inode = 77;
        QVERIFY(!FileSystem::getInode(directory.filePath(QStringLiteral("missing")), &inode));
        QCOMPARE(inode, quint64(77));
    }

    void permissionHolderRestores()
    {
        QTemporaryDir directory;
        const QString file = directory.filePath(QStringLiteral("file"));
        writeFile(file, "x");
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        {
            // The holder takes the mode when it is built and puts it back at the end of this
            // block. The inner change to 0400 must therefore be gone afterwards, leaving 0644.
            FilePermissionHolder holder(file);
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner));
            QCOMPARE(modeBits(file), 0400u);
        }
        QCOMPARE(modeBits(file), 0644u);
    }

    void permissionHolderKeepsReadOnlyFileReadOnly()
    {
        // Qt's "user" permissions say what this process may do; for the
        // super-user that includes writing a read-only file.
        QTemporaryDir directory;
        const QString file = directory.filePath(QStringLiteral("file"));
        writeFile(file, "x");
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        {
            FilePermissionHolder holder(file);
            // Adds the owner's write bit, turning 0444 into 0644, so that the holder has something
            // to undo.
            QVERIFY(FileSystem::setUserWritePermission(file));
            QCOMPARE(modeBits(file) & 0200u, 0200u);
        }
        QCOMPARE(modeBits(file), 0444u);
    }

    void permissionHolderOfMissingFileLeavesNewFileAlone()
    {
        QTemporaryDir directory;
        const QString file = directory.filePath(QStringLiteral("file"));
        unsigned created = 0;
        {
            // At this point there is no mode to remember. When the block ends, the holder must not
            // apply an empty or invented mode to the file that has appeared meanwhile.
            FilePermissionHolder holder(file);
            writeFile(file, "x");
            created = modeBits(file);
        }
        // The mode of a new file depends on the umask, so it is compared with itself and not with
        // a constant. This check keeps two failed lookups, 0 and 0, from counting as a match.
        QVERIFY(created != 0);
        QCOMPARE(modeBits(file), created);
    }
};

QTEST_GUILESS_MAIN(TestFileSystemSync)
#include "testfilesystemsync.moc"
