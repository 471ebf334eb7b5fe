// Whole sync runs in suffix mode against the test server: the folder is
// pinned online-only, files arrive as placeholders, and pin changes hydrate
// and dehydrate them in the next run.

#include "discoverydriver.h"
#include "filesystem.h"
#include "isolatedhome.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

#include <QDirIterator>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {

constexpr qint64 serverTime = 1500000000;

/// Every entry below `root` as "path=content", folders as "path/".
QStringList localTree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (relative.startsWith(QLatin1String(".sync_")))
            continue; // the journal
        if (it.fileInfo().isDir()) {
            entries << relative + QLatin1Char('/');
            continue;
        }
        QFile file(path);
        entries << relative + QLatin1Char('=') + QString::fromUtf8(file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
    }
    entries.sort();
    return entries;
}

/// One engine run; the texts of the items that did not succeed.
QStringList runOnce(SyncEngine &engine)
{
    QStringList failures;
    QObject context;
    QObject::connect(&engine, &SyncEngine::itemCompleted, &context, [&failures](const SyncFileItemPtr &item) {
        if (item->_status != SyncFileItem::Success && item->_status != SyncFileItem::NoStatus)
            failures << item->_file + QStringLiteral(": ") + item->_errorString;
    });
    QSignalSpy finished(&engine, &SyncEngine::finished);
    engine.startSync();
    if (!finished.wait(120000))
        failures << QStringLiteral("the run did not finish");
    failures.sort();
    return failures;
}

} // namespace

class TestSuffixSync : public QObject
{
    Q_OBJECT

    IsolatedHome _home;

private slots:
    void initTestCase()
    {
        QVERIFY(_home.enter());
        SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    }

    void placeholdersThroughPinStates()
    {
        DiscoveryDriver fixture;
        QVERIFY(fixture.isValid());
        RemoteTree &server = fixture.remote();
        QVERIFY(server.addFile(QStringLiteral("a.txt"), "alpha", serverTime));
        QVERIFY(server.addFolder(QStringLiteral("D"), serverTime));
        QVERIFY(server.addFile(QStringLiteral("D/b.txt"), "beta", serverTime + 60));
        // A user's own file that merely carries the suffix.
        QVERIFY(fixture.writeLocalFile(QStringLiteral("notes.nimbra"), "my notes", serverTime));

        QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::Suffix, nullptr).release());
        QVERIFY(vfs);
        VfsSetupParams params;
        params.localPath = fixture.localPath();
        params.remotePath = QStringLiteral("/");
        params.account = fixture.account();
        params.journal = &fixture.journal();
        QString error;
        QVERIFY(vfs->start(params, error));
        QVERIFY(vfs->setPinState(QString(), PinState::CloudOnly));

        SyncEngine engine(fixture.account(), fixture.localPath(), QStringLiteral("/"), &fixture.journal());
        SyncOptions options;
        options._vfs = vfs;
        engine.setOptions(options);
        const QStringList userFileRefused { QStringLiteral("notes.nimbra: Cannot sync a dehydrated placeholder.") };

        // New server files become one-byte placeholders with the server's times.
        QCOMPARE(runOnce(engine), userFileRefused);
        QCOMPARE(localTree(fixture.localPath()),
            (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt.nimbra= ", "notes.nimbra=my notes" }));
        QCOMPARE(qint64(FileSystem::getModTime(fixture.localPath(QStringLiteral("a.txt.nimbra")))), serverTime);
        QCOMPARE(qint64(FileSystem::getModTime(fixture.localPath(QStringLiteral("D/b.txt.nimbra")))), serverTime + 60);
        SyncJournalFileRecord record;
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("a.txt.nimbra"), &record));
        QCOMPARE(record._type, ItemTypeVirtualFile);
        QCOMPARE(record._etag, server.find(QStringLiteral("a.txt"))->etag);
        QVERIFY(!server.exists(QStringLiteral("notes.nimbra")));
        QVERIFY(!server.exists(QStringLiteral("notes")));

        // A placeholder pinned to stay local is downloaded under its real name.
        QVERIFY(vfs->setPinState(QStringLiteral("a.txt.nimbra"), PinState::KeepLocal));
        fixture.journal().wipeErrorBlacklist();
        QCOMPARE(runOnce(engine), userFileRefused);
        QCOMPARE(localTree(fixture.localPath()),
            (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt=alpha", "notes.nimbra=my notes" }));
        QCOMPARE(qint64(FileSystem::getModTime(fixture.localPath(QStringLiteral("a.txt")))), serverTime);
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("a.txt"), &record));
        QCOMPARE(record._type, ItemTypeFile);
        QCOMPARE(*vfs->pinState(QStringLiteral("a.txt")), PinState::KeepLocal);

        // A hydrated file pinned online-only becomes a placeholder again.
        QVERIFY(vfs->setPinState(QStringLiteral("a.txt"), PinState::CloudOnly));
        fixture.journal().wipeErrorBlacklist();
        QCOMPARE(runOnce(engine), userFileRefused);
        QCOMPARE(localTree(fixture.localPath()),
            (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt.nimbra= ", "notes.nimbra=my notes" }));
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("a.txt.nimbra"), &record));
        QCOMPARE(record._type, ItemTypeVirtualFile);
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("a.txt"), &record));
        QVERIFY(!record.isValid());
        QCOMPARE(*vfs->pinState(QStringLiteral("a.txt.nimbra")), PinState::CloudOnly);

        // A hydrated file the user renames to its placeholder's name is
        // dehydrated in place; the server keeps the content.
        QVERIFY(vfs->setPinState(QStringLiteral("a.txt.nimbra"), PinState::KeepLocal));
        fixture.journal().wipeErrorBlacklist();
        QCOMPARE(runOnce(engine), userFileRefused);
        QCOMPARE(localTree(fixture.localPath()), (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt=alpha", "notes.nimbra=my notes" }));
        QVERIFY(QFile::rename(fixture.localPath(QStringLiteral("a.txt")), fixture.localPath(QStringLiteral("a.txt.nimbra"))));
        fixture.journal().wipeErrorBlacklist();
        QCOMPARE(runOnce(engine), userFileRefused);
        QCOMPARE(localTree(fixture.localPath()), (QStringList { "D/", "D/b.txt.nimbra= ", "a.txt.nimbra= ", "notes.nimbra=my notes" }));
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("a.txt.nimbra"), &record));
        QCOMPARE(record._type, ItemTypeVirtualFile);
        QVERIFY(fixture.journal().getFileRecord(QStringLiteral("a.txt"), &record));
        QVERIFY(!record.isValid());

        // Nothing went to the server, and the contents there are whole.
        QCOMPARE(server.content(QStringLiteral("a.txt")), QByteArray("alpha"));
        QCOMPARE(server.content(QStringLiteral("D/b.txt")), QByteArray("beta"));
    }
};

QTEST_MAIN(TestSuffixSync)
#include "testsuffixsync.moc"
