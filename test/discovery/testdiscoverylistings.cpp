#include "discoverysinglelocaldirectoryjob.h"
#include "syncfileitem.h"
#include "tidel_vio_local.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace LNT;

namespace {

/// Treats every entry whose name ends in ".nimbra" as a placeholder to
/// hydrate, the way a placeholder plug-in refines the reader's types.
class PlaceholderVfs : public VfsOff
{
public:
    PlaceholderVfs()
        : VfsOff(nullptr)
    {
    }
    bool statTypeVirtualFile(tidel_file_stat_t *stat, void *, const QString &) override
    {
        if (!stat->name.endsWith(".nimbra"))
            return false;
        stat->type = ItemTypeVirtualFileDownload;
        return true;
    }
};

/// Everything one local listing reported, in order, as seen on the test's thread.
struct LocalListing
{
    QStringList events; // "item", "childIgnored", "finished", "fatal", "nonFatal"
    QList<LocalInfo> entries;
    QList<SyncFileItemPtr> items;
    QString errorText;
    bool deliveredOnTestThread = true;
    bool jobDeleted = false;

    int finalSignals() const
    {
        return int(events.count(QStringLiteral("finished")) + events.count(QStringLiteral("fatal"))
            + events.count(QStringLiteral("nonFatal")));
    }
    const LocalInfo *entry(const QString &name) const
    {
        for (const auto &info : entries) {
            if (info.name == name)
                return &info;
        }
        return nullptr;
    }
};

/// Runs one listing on the global pool as the directory job does and waits
/// for the pool to be done with it.
LocalListing listLocally(const QString &localRoot, const QString &relativePath, Vfs *vfs)
{
    LocalListing result;
    QObject receiver;
    auto job = new DiscoverySingleLocalDirectoryJob(AccountPtr(), localRoot, relativePath, vfs);
    QThread *testThread = QThread::currentThread();
    auto note = [&result, testThread](const QString &event) {
        result.events << event;
        if (QThread::currentThread() != testThread)
            result.deliveredOnTestThread = false;
    };
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finished, &receiver,
        [&, note](const QList<LocalInfo> &entries) {
            note(QStringLiteral("finished"));
            result.entries = entries;
        });
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finishedFatalError, &receiver,
        [&, note](const QString &text) {
            note(QStringLiteral("fatal"));
            result.errorText = text;
        });
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, &receiver,
        [&, note](const QString &text) {
            note(QStringLiteral("nonFatal"));
            result.errorText = text;
        });
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::itemDiscovered, &receiver,
        [&, note](const SyncFileItemPtr &item) {
            note(QStringLiteral("item"));
            result.items << item;
        });
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::childIgnored, &receiver, [note](bool ignored) {
        note(ignored ? QStringLiteral("childIgnored") : QStringLiteral("childIgnored(false)"));
    });
    QPointer<DiscoverySingleLocalDirectoryJob> guard(job);
    QThreadPool::globalInstance()->start(job, 0);
    QThreadPool::globalInstance()->waitForDone();
    // Everything was emitted; deliver what is queued for this thread.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    result.jobDeleted = guard.isNull();
    return result;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

/// Files whose names are raw bytes, made and removed without any decoding:
/// Qt cannot remove a name that is not valid UTF-8.
class RawNames
{
public:
    ~RawNames()
    {
        for (const QByteArray &path : std::as_const(_paths))
            ::unlink(path.constData());
    }
    bool create(const QString &directory, const QByteArray &name)
    {
        const QByteArray path = QFile::encodeName(directory) + '/' + name;
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
        _paths << path;
        return true;
    }

private:
    QList<QByteArray> _paths;
};

const char unreadableDirectoryVariable[] = "LANTERNA_TEST_UNREADABLE_DIRECTORY";

} // namespace

class TestDiscoveryListings : public QObject
{
    Q_OBJECT

private slots:
    void localEntriesAreTyped()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("sub/dir")));
        const QString directory = root.filePath(QStringLiteral("sub"));
        QVERIFY(writeFile(directory + QStringLiteral("/file.txt"), "hello"));
        QVERIFY(QFile::link(QStringLiteral("file.txt"), directory + QStringLiteral("/link")));
        QVERIFY(::mkfifo(QFile::encodeName(directory + QStringLiteral("/fifo")).constData(), 0644) == 0);
        QVERIFY(writeFile(directory + QStringLiteral("/online.nimbra"), ""));

        PlaceholderVfs vfs;
        const LocalListing listing = listLocally(root.path() + QLatin1Char('/'), QStringLiteral("sub"), &vfs);
        QCOMPARE(listing.events, QStringList { QStringLiteral("finished") });
        QVERIFY(listing.deliveredOnTestThread);
        QVERIFY(listing.jobDeleted);
        QCOMPARE(listing.entries.size(), 4); // the fifo is left out without a trace
        QVERIFY(!listing.entry(QStringLiteral("fifo")));

        const LocalInfo *file = listing.entry(QStringLiteral("file.txt"));
        QVERIFY(file);
        struct stat status;
        QCOMPARE(::lstat(QFile::encodeName(directory + QStringLiteral("/file.txt")).constData(), &status), 0);
        QCOMPARE(int(file->type), int(ItemTypeFile));
        QCOMPARE(file->size, 5);
        QCOMPARE(file->inode, quint64(status.st_ino));
        QCOMPARE(file->modtime, qint64(status.st_mtim.tv_sec));
        QVERIFY(!file->isDirectory && !file->isSymLink && !file->isVirtualFile && !file->isHidden);

        const LocalInfo *subdirectory = listing.entry(QStringLiteral("dir"));
        QVERIFY(subdirectory);
        QCOMPARE(int(subdirectory->type), int(ItemTypeDirectory));
        QVERIFY(subdirectory->isDirectory && !subdirectory->isSymLink);

        const LocalInfo *link = listing.entry(QStringLiteral("link"));
        QVERIFY(link);
        QCOMPARE(int(link->type), int(ItemTypeSymlink));
        QVERIFY(link->isSymLink && !link->isDirectory);

        const LocalInfo *placeholder = listing.entry(QStringLiteral("online.nimbra"));
        QVERIFY(placeholder);
        QCOMPARE(int(placeholder->type), int(ItemTypeVirtualFileDownload));
        QVERIFY(placeholder->isVirtualFile);
    }

    void emptyDirectory()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        VfsOff vfs(nullptr);
        const LocalListing listing = listLocally(root.path() + QLatin1Char('/'), QString(), &vfs);
        QCOMPARE(listing.events, QStringList { QStringLiteral("finished") });
        QVERIFY(listing.entries.isEmpty());
    }

    // A name that is not valid UTF-8 becomes one ignored item with a path in
    // the sync folder, announced before the listing ends, and is not listed.
    void undecodableName_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<QString>("itemPath");
        const QString replaced = QStringLiteral("bad") + QChar(QChar::ReplacementCharacter) + QStringLiteral(".txt");
        QTest::newRow("root") << QString() << replaced;
        QTest::newRow("sub-directory") << QStringLiteral("a/b") << QStringLiteral("a/b/") + replaced;
        QTest::newRow("sub-directory with slash") << QStringLiteral("a/b/") << QStringLiteral("a/b/") + replaced;
    }
    void undecodableName()
    {
        QFETCH(QString, relativePath);
        QFETCH(QString, itemPath);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString directory = root.filePath(relativePath);
        QVERIFY(QDir().mkpath(directory));
        RawNames rawNames;
        QVERIFY(rawNames.create(directory, "bad\xff.txt"));
        QVERIFY(rawNames.create(directory, "caf\xc3\xa9")); // valid UTF-8
        QVERIFY(rawNames.create(directory, "cut\xc3")); // a sequence cut short

        VfsOff vfs(nullptr);
        const LocalListing listing = listLocally(root.path() + QLatin1Char('/'), relativePath, &vfs);
        QCOMPARE(listing.events.size(), 5);
        QCOMPARE(listing.events.last(), QStringLiteral("finished"));
        QCOMPARE(listing.events.count(QStringLiteral("childIgnored")), 2);
        QCOMPARE(listing.events.count(QStringLiteral("item")), 2);
        QCOMPARE(listing.entries.size(), 1);
        QCOMPARE(listing.entries.first().name, QString::fromUtf8("caf\xc3\xa9"));

        QStringList paths;
        for (const SyncFileItemPtr &item : listing.items) {
            paths << item->_file;
            QCOMPARE(item->_instruction, int(TIDEL_INSTRUCTION_IGNORE));
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            QCOMPARE(item->_errorString, QStringLiteral("Filename encoding is not valid"));
            QCOMPARE(int(item->_type), int(ItemTypeSkip));
        }
        QVERIFY2(paths.contains(itemPath), qPrintable(paths.join(QLatin1Char('|'))));
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("message"); // %1: the listed path without a trailing "/"
        QTest::newRow("missing") << QStringLiteral("gone/") << QStringLiteral("fatal")
                                 << QStringLiteral("Directory not found: %1");
        QTest::newRow("now a file") << QStringLiteral("file") << QStringLiteral("nonFatal")
                                    << QStringLiteral("Error while opening directory %1");
        QTest::newRow("below a file") << QStringLiteral("file/sub") << QStringLiteral("nonFatal")
                                      << QStringLiteral("Error while opening directory %1");
    }
    void openFailures()
    {
        QFETCH(QString, relativePath);
        QFETCH(QString, event);
        QFETCH(QString, message);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(writeFile(root.filePath(QStringLiteral("file")), "x"));
        VfsOff vfs(nullptr);
        const LocalListing listing = listLocally(root.path() + QLatin1Char('/'), relativePath, &vfs);
        QCOMPARE(listing.events, QStringList { event });
        QString listed = root.path() + QLatin1Char('/') + relativePath;
        if (listed.endsWith(QLatin1Char('/')))
            listed.chop(1);
        QCOMPARE(listing.errorText, message.arg(listed));
        QVERIFY(listing.jobDeleted);
    }

    // A directory the user may not read is only ignored. Root reads every
    // directory, so as root the case runs again in a child process without
    // privileges.
    void unreadableDirectory()
    {
        const QByteArray given = qgetenv(unreadableDirectoryVariable);
        if (!given.isEmpty()) { // the child
            QVERIFY(::geteuid() != 0);
            expectUnreadable(QString::fromLocal8Bit(given));
            return;
        }

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString locked = root.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkdir(locked));
        QVERIFY(writeFile(locked + QStringLiteral("/inside"), "x"));
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
        const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        auto restore = qScopeGuard([&] { QFile::setPermissions(locked, ownerOnly); });

        if (::geteuid() != 0) {
            expectUnreadable(locked);
            return;
        }
        // The child may pass through the temporary folder, but not read it.
        QVERIFY(QFile::setPermissions(root.path(), ownerOnly | QFileDevice::ExeGroup | QFileDevice::ExeOther));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(unreadableDirectoryVariable), locked);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral("setpriv"),
            { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                QStringLiteral("--"), QCoreApplication::applicationFilePath(), QStringLiteral("unreadableDirectory") });
        QVERIFY2(child.waitForStarted(), "setpriv (util-linux) is needed to run this case without privileges");
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            qPrintable(QStringLiteral("the unprivileged child failed (it must be able to run %1):\n%2")
                           .arg(QCoreApplication::applicationFilePath(), QString::fromLocal8Bit(output))));
        QVERIFY2(output.contains("PASS   : TestDiscoveryListings::unreadableDirectory()"), output.constData());
    }

private:
    void expectUnreadable(const QString &locked)
    {
        QFileInfo lockedInfo(locked);
        VfsOff vfs(nullptr);
        const LocalListing listing =
            listLocally(lockedInfo.absolutePath() + QLatin1Char('/'), lockedInfo.fileName(), &vfs);
        QCOMPARE(listing.events, QStringList { QStringLiteral("nonFatal") });
        QCOMPARE(listing.errorText, QStringLiteral("Directory not accessible on client, permission denied"));
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryListings)
#include "testdiscoverylistings.moc"
