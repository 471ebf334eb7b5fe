#pragma once

// Common ground of the upload tests: the family-dialect server over a tree, an
// account on it, a local sync folder with its journal, and a propagator that
// carries out upload items.

#include "davserver.h"
#include "filesystem.h"
#include "lanternapropagator.h"
#include "networkfixture.h"
#include "remotetree.h"
#include "syncfileitembuilder.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace LNT {
namespace Test {

/// Bytes that differ from offset to offset, so that a misplaced or stale chunk
/// shows; another seed gives other bytes of the same size.
inline QByteArray patternedContent(qint64 size, int seed = 0)
{
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[i] = char((i * 7 + i / 4093 + seed) & 0xff);
    return content;
}

/// The checksum header value of the content, as the client sends it.
inline QByteArray sha1Header(const QByteArray &content)
{
    return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

/// The server with a tree and the account "alice", and a local sync folder with
/// its journal. Tests set the account's dialect and the options before a run.
struct UploadFixture
{
    UploadFixture()
        : tree(storage.path())
        , dav(&http, &tree)
        , journal(local.filePath(QStringLiteral(".sync_test.db")))
    {
        QVERIFY(http.start());
        dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        account = makeAccount(http);
    }

    QString localPath() const { return local.path() + QLatin1Char('/'); }
    /// A local file with a fixed modification time; returns that time, or -1.
    qint64 writeLocal(const QString &name, const QByteArray &content, qint64 modificationTime = 1500000000)
    {
        QDir(local.path()).mkpath(QFileInfo(name).path());
        QFile file(local.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush())
            return -1;
        file.setFileTime(QDateTime::fromSecsSinceEpoch(modificationTime), QFileDevice::FileModificationTime);
        return modificationTime;
    }
    /// The item discovery makes for a local file that goes up.
    SyncFileItemPtr uploadItem(const QString &name, int instruction = TIDEL_INSTRUCTION_NEW)
    {
        const QString path = local.filePath(name);
        auto item = SyncFileItemBuilder(name)
                        .withOriginalFile()
                        .instruction(instruction)
                        .direction(SyncFileItem::Up)
                        .type(ItemTypeFile)
                        .build();
        item->_size = FileSystem::getSize(path);
        item->_modtime = FileSystem::getModTime(path);
        return item;
    }
    /// A new propagator with the options, not yet started.
    void makePropagator()
    {
        propagator = std::make_unique<LanternaPropagator>(account, local.path(), QStringLiteral("/"), &journal);
        propagator->setSyncOptions(options);
        if (propagatorCreated)
            propagatorCreated(propagator.get());
        completed.clear();
        QObject::connect(propagator.get(), &LanternaPropagator::itemCompleted,
            [this](const SyncFileItemPtr &item) { completed.append(item); });
    }
    /// Carries out the items with a new propagator; false when the run did not end.
    bool run(const SyncFileItemVector &items)
    {
        makePropagator();
        QSignalSpy finished(propagator.get(), &LanternaPropagator::finished);
        propagator->start(items);
        return finished.count() == 1 || finished.wait(60000);
    }

    QTemporaryDir storage;
    QTemporaryDir local;
    TestServer http;
    RemoteTree tree;
    DavServer dav;
    SyncJournalDb journal;
    AccountPtr account;
    SyncOptions options;
    std::unique_ptr<LanternaPropagator> propagator;
    /// Called with each new propagator before it starts.
    std::function<void(LanternaPropagator *)> propagatorCreated;
    /// The items the last propagator completed, in order.
    SyncFileItemVector completed;
};

} // namespace Test
} // namespace LNT
