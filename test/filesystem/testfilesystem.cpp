/*
 * Exercises the permission, rename, open, trash and name helpers on real files in fresh temporary
 * folders. The rename tests look at both ends after a failure, because a failed rename must lose
 * neither the source nor the target. File contents and modes are read back through small local
 * helpers that turn failure into a value no test expects. The trash tests change the environment
 * and the current folder, which belong to the whole process, and put them back so that later slots
 * are not affected.
 */
#include "filesystembase.h"
#include "unprivilegedrun.h"

#include <QtTest>

#include <QDir>

#include <sys/stat.h>

using namespace LNT;

namespace {

// Returns the outcome instead of checking it here, so that the QVERIFY around the call stops the
// calling test. A short write counts as failure.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The marker text keeps an unreadable file apart from an empty one, which would otherwise both
// give an empty array.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

mode_t modeOf(const QString &path)
{
    struct stat buf;
    // Zero means that stat failed. The mask removes the file type and keeps the permission, set-id
    // and sticky bits.
    return ::stat(QFile::encodeName(path).constData(), &buf) == 0 ? (buf.st_mode & 07777) : 0;
}

// A fresh directory holding a source file "new" and an existing target file "old".
struct SourceAndTarget
{
    // Must stay the first member: "from" and "to" are initialized from it, and members are
    // initialized in the order of their declaration.
    QTemporaryDir dir;
    const QString from = dir.filePath("from");
    const QString to = dir.filePath("to");

    // Also creates the two files, so it has to be called before they are used, and a second call
    // would write the starting contents again. The && chain writes nothing if the folder could not
    // be made.
    bool isValid() const { return dir.isValid() && writeFile(from, "new") && writeFile(to, "old"); }
};

} // namespace

class TestFileSystem : public QObject
{
    Q_OBJECT

private slots:
    // Runs once per mask (see CMakeLists.txt).
    void writablePermissionsFollowMask()
    {
        if (!qEnvironmentVariableIsSet("LANTERNA_EXPECT_UMASK"))
            QSKIP("runs only under a mask given by the environment");
        // Read as octal: "022" gives 022 (18 in decimal). Text that is not octal would give 0.
        const mode_t mask = mode_t(qEnvironmentVariable("LANTERNA_EXPECT_UMASK").toUInt(nullptr, 8));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("file");
        QVERIFY(writeFile(path, "x"));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0444) == 0);

        QVERIFY(FileSystem::setFileReadOnly(path, false));
        // Write access is granted to those the mask allows, and to the owner in any case. Mask 022
        // gives 0200, mask 002 gives 0220, and mask 0222 still gives 0200.
        QCOMPARE(modeOf(path) & 0222, (0222 & ~mask) | 0200);
        // The mask is read, never changed.
        const mode_t current = ::umask(0);
        ::umask(current);
        // umask() can report the mask only by replacing it, so the two calls above set 0 for a
        // moment and put the old value straight back.
        QCOMPARE(current, mask);

        QVERIFY(FileSystem::setFileReadOnly(path, true));
        // Making the file read-only takes the write bit from everyone, whatever the mask was.
        QCOMPARE(modeOf(path), mode_t(0444));
    }

    void readOnlyWeakKeepsWritableFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("file");
        QVERIFY(writeFile(path, "x"));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);

        // The weak form does nothing when the file is already writable: 0666 stays as it is and
        // the mask plays no part.
        QVERIFY(FileSystem::setFileReadOnlyWeak(path, false));
        QCOMPARE(modeOf(path), mode_t(0666));
        QVERIFY(FileSystem::setFileReadOnlyWeak(path, true));
        QCOMPARE(modeOf(path), mode_t(0444));
        QVERIFY(FileSystem::setFileReadOnlyWeak(path, false));
        // Only the owner's bit is checked, because the bits for group and others may depend on the
        // mask the test runs under.
        QVERIFY(modeOf(path) & 0200);
    }

    void folderAndUserPermissions()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath("folder");
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QVERIFY(FileSystem::setFolderMinimumPermissions(folder));
        // The mode is set, not merely widened: 0755 loses its group and other bits.
        QCOMPARE(modeOf(folder), mode_t(0700));

        const QString path = dir.filePath("file");
        QVERIFY(writeFile(path, "x"));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0444) == 0);
        QVERIFY(FileSystem::setUserWritePermission(path));
        // Here the owner's write bit is added to what is there: 0444 | 0200 = 0644.
        QCOMPARE(modeOf(path), mode_t(0644));
    }

    void renameDoesNotReplace()
    {
        SourceAndTarget files;
        QVERIFY(files.isValid());
        const QString &from = files.from, &to = files.to;

        QString error;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error renaming file .* failed: "));
        QVERIFY(!FileSystem::rename(from, to, &error));
        QVERIFY(!error.isEmpty());
        // Both files must be intact: the source is still in place and the target keeps its old
        // content.
        QCOMPARE(readFile(from), QByteArray("new"));
        QCOMPARE(readFile(to), QByteArray("old"));

        // A free name works, and the error argument may be left out.
        QVERIFY(FileSystem::rename(from, files.dir.filePath("free")));
        QCOMPARE(readFile(files.dir.filePath("free")), QByteArray("new"));
    }

    // A link whose target is missing is still an entry in the way: renaming
    // onto it must neither write through it nor lose the source.
    void renameOntoDanglingLinkFails()
    {
        SourceAndTarget files;
        QVERIFY(files.isValid());
        const QString outside = files.dir.filePath("outside");
        const QString link = files.dir.filePath("link");
        QVERIFY(QFile::link(outside, link));

        QString error;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error renaming file .* failed: "));
        QVERIFY(!FileSystem::rename(files.from, link, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(readFile(files.from), QByteArray("new"));
        // Had the rename gone through the link, the content would have appeared at this path.
        QVERIFY(!QFileInfo::exists(outside));
        // The link still points to the same place, so it was not replaced either.
        QCOMPARE(QFileInfo(link).symLinkTarget(), outside);
    }

    void renameReplaceReplacesTarget()
    {
        SourceAndTarget files;
        QVERIFY(files.isValid());
        const QString &from = files.from, &to = files.to;

        QString error;
        QVERIFY(FileSystem::uncheckedRenameReplace(from, to, &error));
        // The source name must be gone: a copy left behind would mean that this was not a move.
        QVERIFY(!QFileInfo::exists(from));
        QCOMPARE(readFile(to), QByteArray("new"));

        // Without a target it is a plain rename.
        QVERIFY(writeFile(from, "newer"));
        QVERIFY(FileSystem::uncheckedRenameReplace(from, files.dir.filePath("fresh"), &error));
        QCOMPARE(readFile(files.dir.filePath("fresh")), QByteArray("newer"));
    }

    // The target must survive every failed replacing rename.
    void failedRenameReplaceKeepsTarget_data()
    {
        QTest::addColumn<QString>("source");
        // The rows differ only in the source; the test builds the same folder for all of them.
        QTest::newRow("missing source") << "missing";
        QTest::newRow("source is a directory") << "directory";
        QTest::newRow("source in an unreadable place") << "locked/file";
    }
    void failedRenameReplaceKeepsTarget()
    {
        QFETCH(QString, source);
        // Permissions do not bind the superuser: the locked case then runs in an
        // unprivileged child.
        if (source.startsWith("locked"))
            RUN_UNPRIVILEGED();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkdir(dir.filePath("directory")));
        QVERIFY(QDir().mkdir(dir.filePath("locked")));
        QVERIFY(writeFile(dir.filePath("locked/file"), "new"));
        // Mode 0 takes away the search permission, so the file inside can no longer be reached by
        // its path.
        QVERIFY(::chmod(QFile::encodeName(dir.filePath("locked")).constData(), 0) == 0);
        // Still seeing the file means that permissions do not bind this process. The folder is
        // opened again for the cleanup; the locked row cannot prove anything and fails, while the
        // other two rows go on, as they do not need the lock.
        if (QFileInfo::exists(dir.filePath("locked/file"))) {
            // A user with the capability to pass through permissions.
            QVERIFY(::chmod(QFile::encodeName(dir.filePath("locked")).constData(), 0700) == 0);
            if (source.startsWith("locked"))
                QFAIL("permissions do not apply to this user");
        }
        const QString to = dir.filePath("target");
        QVERIFY(writeFile(to, "old"));

        QString error;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Renaming temp file to final failed: "));
        QVERIFY(!FileSystem::uncheckedRenameReplace(dir.filePath(source), to, &error));
        QVERIFY(!error.isEmpty());
        // The point of the test: a helper that removed the target before finding out that the
        // source cannot be moved would leave "<missing>" here.
        QCOMPARE(readFile(to), QByteArray("old"));
        // QTemporaryDir has to enter the folder to delete it.
        QVERIFY(::chmod(QFile::encodeName(dir.filePath("locked")).constData(), 0700) == 0);
    }

    void renameReplaceOntoDirectoryFails()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath("from"), "new"));
        // The inner folder makes the target non-empty, so it cannot be removed as a plain
        // directory. That leads to two warnings, one for the target and one for the rename itself.
        QVERIFY(QDir().mkpath(dir.filePath("target/inside")));

        QString error;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Target file could not be removed. "));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Renaming temp file to final failed: "));
        QVERIFY(!FileSystem::uncheckedRenameReplace(dir.filePath("from"), dir.filePath("target"), &error));
        QVERIFY(QFileInfo::exists(dir.filePath("target/inside")));
        QCOMPARE(readFile(dir.filePath("from")), QByteArray("new"));
    }

    void fileExists()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString present = dir.filePath("present");
        const QString absent = dir.filePath("absent");
        QVERIFY(writeFile(present, "x"));

        QVERIFY(FileSystem::fileExists(present));
        QVERIFY(!FileSystem::fileExists(absent));
        // A QFileInfo of another path is ignored.
        QVERIFY(FileSystem::fileExists(present, QFileInfo(absent)));
        QVERIFY(!FileSystem::fileExists(absent, QFileInfo(present)));
        // A QFileInfo of the same path is reused, even when it is out of date.
        const QFileInfo cached(present);
        // This call also fills the cache of the QFileInfo while the file exists. The answer after
        // the removal comes from there, so callers who pass a QFileInfo have to accept its age.
        QVERIFY(cached.exists());
        QVERIFY(QFile::remove(present));
        QVERIFY(FileSystem::fileExists(present, cached));
    }

    void openAndSeek()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath("file"), "0123456789"));

        // Filled beforehand to show that success clears the text instead of leaving an old message
        // behind.
        QString error = "stale";
        QFile file(dir.filePath("file"));
        // The offset counts from the start: skipping 4 of the ten bytes leaves "456789".
        QVERIFY(FileSystem::openAndSeekFileSharedRead(&file, &error, 4));
        QVERIFY(error.isEmpty());
        QCOMPARE(file.readAll(), QByteArray("456789"));

        QFile missing(dir.filePath("missing"));
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missing, &error, 0));
        QVERIFY(!error.isEmpty());
        QFile missingToo(dir.filePath("missing"));
        // A null error pointer is allowed even when opening fails.
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&missingToo, nullptr, 0));
    }

    void removeAndTrash()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath("file"), "x"));
        QString error;
        QVERIFY(FileSystem::remove(dir.filePath("file"), &error));
        // Removing a file that is already gone is an error, not a silent success.
        QVERIFY(!FileSystem::remove(dir.filePath("file"), &error));
        QVERIFY(!error.isEmpty());

        // A private trash, so that the user's own stays untouched.
        QVERIFY(QDir().mkdir(dir.filePath("data")));
        // The home trash lies in the folder named by this variable, so the file is expected below
        // data/Trash/files.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")));
        QVERIFY(writeFile(dir.filePath("trashme"), "x"));
        QVERIFY(FileSystem::moveToTrash(dir.filePath("trashme"), &error));
        QVERIFY(!QFileInfo::exists(dir.filePath("trashme")));
        QVERIFY(QFileInfo::exists(dir.filePath("data/Trash/files/trashme")));
        // The error still holds the text of the failed removal above, so the exact comparison also
        // proves that it is replaced.
        QVERIFY(!FileSystem::moveToTrash(dir.filePath("missing"), &error));
        QCOMPARE(error, QString("Delete canceled because move to trash failed!"));
        qunsetenv("XDG_DATA_HOME");
    }

    // Without a usable trash folder, QFile::moveToTrash would put the file into
    // "files/" of the current folder and report success.
    void trashWithoutAUsableDataFolder_data()
    {
        QTest::addColumn<QString>("dataHome"); // relative to the test folder; "<relative>" stays relative
        QTest::addColumn<QString>("fileInTheWay"); // made as a regular file first; empty for none
        QTest::addColumn<bool>("moved");
        // Neither "missing" nor "data" below it exists, so both levels have to be created.
        QTest::newRow("missing data folder is made") << "missing/data" << QString() << true;
        QTest::newRow("data folder is a file") << "data" << "data" << false;
        // The data folder is fine, but a regular file has the name that the trash folder needs.
        QTest::newRow("its Trash is a file") << "data" << "data/Trash" << false;
        QTest::newRow("relative data folder") << "<relative>" << QString() << false;
    }
    void trashWithoutAUsableDataFolder()
    {
        QFETCH(QString, dataHome);
        QFETCH(QString, fileInTheWay);
        QFETCH(bool, moved);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // An empty folder that becomes the current one, so that a file dropped there by mistake is
        // the only thing that could be in it.
        QVERIFY(QDir(dir.path()).mkdir("work"));
        // The "data" folder is left out only when that name is to be a regular file. For
        // "data/Trash" it must exist first, or the file could not be written into it.
        if (fileInTheWay != "data")
            QVERIFY(QDir(dir.path()).mkdir("data"));
        if (!fileInTheWay.isEmpty())
            QVERIFY(writeFile(dir.filePath(fileInTheWay), "in the way"));
        const QString dataPath = dataHome == "<relative>" ? QStringLiteral("relative-data") : dir.filePath(dataHome);
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataPath));
        const QString previousCurrent = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.filePath("work")));
        const QString victim = dir.filePath("victim");
        QVERIFY(writeFile(victim, "x"));

        QString error;
        // The result is kept and not checked at once: a failing check returns from the slot, and
        // the current folder and the environment must be restored before that can happen.
        const bool result = FileSystem::moveToTrash(victim, &error);
        QDir::setCurrent(previousCurrent);
        qunsetenv("XDG_DATA_HOME");

        QCOMPARE(result, moved);
        // Hidden entries are listed too, since a stray trash folder or file could have a name
        // starting with a dot.
        QVERIFY(QDir(dir.filePath("work")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        if (moved) {
            QVERIFY(!QFileInfo::exists(victim));
            QCOMPARE(readFile(dataPath + "/Trash/files/victim"), QByteArray("x"));
            QCOMPARE(modeOf(dataPath + "/Trash"), mode_t(0700));
            // Folders made on the way get the same private mode as the trash. The name can be
            // fixed here because the only row that moves the file uses "missing/data".
            QCOMPARE(modeOf(dir.filePath("missing")), mode_t(0700));
        } else {
            // A refused move must leave the file in place with its content.
            QCOMPARE(readFile(victim), QByteArray("x"));
            QCOMPARE(error, QString("Delete canceled because move to trash failed!"));
        }
    }

    void nameTests_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isLnk");
        QTest::newRow("lnk") << "a/shortcut.lnk" << true;
        // The comparison is case-sensitive, so "LNK" does not count.
        QTest::newRow("upper case") << "a/shortcut.LNK" << false;
        QTest::newRow("other") << "a/file.txt" << false;
    }
    void nameTests()
    {
        QFETCH(QString, path);
        QFETCH(bool, isLnk);
        QCOMPARE(FileSystem::isLnkFile(path), isLnk);
        // On this platform junctions and file locks are never reported, and long paths need no
        // special form, so the path comes back unchanged.
        QVERIFY(!FileSystem::isJunction(path));
        QVERIFY(!FileSystem::isFileLocked(path));
        QCOMPARE(FileSystem::longWinPath(path), path);
    }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "testfilesystem.moc"
