// Discovery decisions as one scenario table: each row builds a synced state
// (the same entries on the server, on disk and in the journal, as a finished
// sync leaves them), applies its changes on either side and lists the item it
// expects per path. Rows in suffix mode run with the suffix plug-in and the
// folder's pin state unset. Every row runs twice: with the sync folder at the server's
// root and with it below a sub-folder, so that every request discovery makes
// on its own must address the remote folder.

#include "checksums.h"
#include "excludedfiles.h"
#include "discoverydriver.h"
#include "filesystem.h"
#include "remotetree.h"
#include "syncengine.h"
#include "syncfileitemtext.h"
#include "syncjournaldb.h"
#include "tidel_vio_local.h"
#include "utility.h"
#include "vfs.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QtTest>

using namespace LNT;
using namespace LNT::Test;

namespace {

// Runs discovery, and in two of the tests a whole sync, over a server tree, a local folder and a
// journal that belong to one driver. Every test goes in the same order: synced entries are written
// to server and disk, then recorded in the journal, then changed, and the run starts last.
// Recording reads etags from the server tree as it stands, so a change applied earlier would be
// recorded as synced and go unnoticed. The table compares items as text; the tests after it look
// at disk, server, journal records or single item fields, which that text does not cover.
constexpr qint64 syncedTime = 1700000000;
// Edits on the two sides get different default times, 1700000100 here and 1700000200 on the
// server, so two default edits are not taken for the same version by their time. Rows that need
// equal times pass the time as an argument.
constexpr qint64 localEditTime = syncedTime + 100;
constexpr qint64 serverEditTime = syncedTime + 200;

// The type name, a colon and the lower-case hex digest. Server entries, upload records and
// expected values all go through this function, so they can be compared byte for byte.
QByteArray sha1Header(const QByteArray &content)
{
    return "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

/// Builds the synced state and applies a row's changes. Paths in rows are
/// relative to the sync folder; `serverPrefix` puts them below the remote folder.
class Scenario
{
public:
    // Keeps a reference, so the driver must outlive the scenario. The prefix is either empty or
    // ends with a slash.
    Scenario(DiscoveryDriver &driver, const QString &serverPrefix)
        : _driver(driver)
        , _prefix(serverPrefix)
    {
    }

    // Plain concatenation, "sub/" and "D/a" giving "sub/D/a"; a prefix without its final slash
    // would name a sibling instead of an entry below the folder. Calls on the local folder and the
    // journal take the path without it.
    QString serverPath(const QString &path) const { return _prefix + path; }

    /// "f:path=content[:permissions]", "d:path[:permissions]", or
    /// "p:path=content" for a file kept as a suffix placeholder.
    bool addSynced(const QString &spec)
    {
        // Drops the kind letter and its colon, then splits at the remaining colons: "f:B/z=1:WDNR"
        // gives "B/z=1" and "WDNR". Neither a path nor a content may therefore contain a colon.
        const QStringList parts = spec.mid(2).split(QLatin1Char(':'));
        const bool isFolder = spec.startsWith(QLatin1String("d:"));
        const bool isPlaceholder = spec.startsWith(QLatin1String("p:"));
        QString path = parts.at(0);
        QByteArray content;
        if (!isFolder) {
            // The first equals sign ends the path, so a content may contain further ones. Every
            // file spec needs one, even for an empty content.
            const qsizetype equals = path.indexOf(QLatin1Char('='));
            content = path.mid(equals + 1).toUtf8();
            path = path.left(equals);
        }
        // Without a third part an entry gets the full set for its kind. Rows about missing rights
        // spell out a shorter one: "WDNVKR" is the folder set without C, "DNVR" the file set
        // without W, "WDNR" the file set without V.
        const QByteArray permissions = parts.size() > 1 ? parts.at(1).toUtf8()
                                                        : QByteArray(isFolder ? "WDNVCKR" : "WDNVR");
        RemoteTree &remote = _driver.remote();
        if (isFolder) {
            if (!remote.addFolder(serverPath(path), syncedTime) || !_driver.makeLocalFolder(path))
                return false;
        } else if (!remote.addFile(serverPath(path), content, syncedTime)
            || !remote.setChecksums(serverPath(path), sha1Header(content))
            || !_driver.writeLocalFile(isPlaceholder ? path + placeholderSuffix() : path,
                isPlaceholder ? QByteArray(" ") : content, syncedTime)) {
            return false;
        }
        if (!remote.setPermissions(serverPath(path), permissions))
            return false;
        // The suffix is appended only after the last call that needs the server's name. From here
        // on the path is the local one, under which the journal keeps the record.
        if (isPlaceholder) {
            path += placeholderSuffix();
            _placeholders << path;
        }
        _synced << path;
        return true;
    }

    /// Journal records of every synced entry with the server's ids and etags
    /// and the local inodes; called once the synced tree stands. A tree with
    /// synced entries is what a completed run left: the folder is past its
    /// first sync.
    bool recordSynced()
    {
        // With no synced entries the folder stays in its first sync, where equal size and time
        // count as equal content. That is why "lw a 1 500" with "sw a 1 500" gives UPDATE_METADATA
        // in a row with nothing synced, while the similar row that has a synced "z" gives
        // CONFLICT.
        if (!_synced.isEmpty() && !_driver.journal().setFirstSyncCompleted())
            return false;
        // Runs after all entries have been added, so the etags written to the journal are the
        // final ones, whatever adding an entry does to those of the folders above it.
        for (const QString &path : std::as_const(_synced)) {
            const bool isPlaceholder = _placeholders.contains(path);
            // Turns the local name back into the server's for the lookup: "D/a.nimbra" is found as
            // "D/a" below the prefix. Other paths are the same on both sides.
            const RemoteTree::Entry *entry
                = _driver.remote().find(serverPath(isPlaceholder ? path.chopped(placeholderSuffix().size()) : path));
            if (!entry || !_driver.recordLocalEntry(path, entry->etag, _driver.remote().textId(*entry)))
                return false;
            // The record just written is read back and completed, so what recordLocalEntry() took
            // from the disk stays in it and only the fields set below are replaced.
            SyncJournalFileRecord record;
            if (!_driver.journal().getFileRecord(path, &record))
                return false;
            // The file on disk has one byte, but the record carries the size of the server's file,
            // 5 for "p:a=hello". The type tells discovery that the small file on disk stands for
            // it.
            if (isPlaceholder) {
                record._type = ItemTypeVirtualFile;
                record._fileSize = entry->size;
            }
            record._remotePerm = RemotePermissions::fromServerString(QString::fromUtf8(entry->permissions));
            // The checksum lets discovery see that a new etag covers the bytes already synced. The
            // rows with "the same bytes stored again" depend on it: with it, the local edit goes
            // up as SYNC; once "snochecksum" has removed the server's, the result is CONFLICT.
            record._checksumHeader = entry->checksums;
            record._modtime = entry->modificationTime; // a folder's local time is not synced
            if (!_driver.journal().setFileRecord(record))
                return false;
        }
        return true;
    }

    // Turns a row's time word into seconds since the epoch. An empty word gives the fallback,
    // "older" gives 1699999000, which lies before the synced time, and any other word is read as a
    // number, so "1700000500" stands for itself.
    static qint64 timeOf(const QString &word, qint64 fallback)
    {
        if (word.isEmpty())
            return fallback;
        if (word == QLatin1String("synced"))
            return syncedTime;
        if (word == QLatin1String("older"))
            return syncedTime - 1000;
        // Counted from the clock because discovery judges a time in the future against the
        // present: "now+48h" loses "now+" and "h" and adds 48 * 3600 = 172800 seconds. A fixed
        // number would stop being in the future one day.
        if (word.startsWith(QLatin1String("now+")) && word.endsWith(QLatin1Char('h')))
            return QDateTime::currentSecsSinceEpoch() + word.mid(4).chopped(1).toLongLong() * 3600;
        return word.toLongLong();
    }

    /// One change: "<verb> <arguments>".
    bool apply(const QString &change)
    {
        // Arguments are separated by single spaces, so neither a path nor a content can contain
        // one. Two spaces in a row would yield an empty argument and shift those after it.
        const QStringList w = change.split(QLatin1Char(' '));
        const QString &verb = w.at(0);
        // An argument left out reads as empty instead of failing. "lw x.nimbra" thus writes an
        // empty file, and a missing time becomes the default of the verb.
        const auto arg = [&w](int i) { return i < w.size() ? w.at(i) : QString(); };
        RemoteTree &remote = _driver.remote();
        // Rows may name a file in a folder that does not exist yet, as "lw P.nimbra/x 1" does, and
        // count on the driver to create the folder.
        if (verb == QLatin1String("lw")) // local write: path content [time]
            return _driver.writeLocalFile(arg(1), arg(2).toUtf8(), timeOf(arg(3), localEditTime));
        // A separate verb because the byte is a space, which cannot be given as an argument in a
        // line that is split at spaces. "lw a.nimbra x" also writes one byte, but a different one,
        // and the rows expect that to be treated as the user's content.
        if (verb == QLatin1String("lwp")) // local write of a placeholder's one byte: path [time]
            return _driver.writeLocalFile(arg(1), " ", timeOf(arg(2), localEditTime));
        if (verb == QLatin1String("sw")) { // server write: path content [time]
            const QByteArray content = arg(2).toUtf8();
            // A path new on the server is added with the file's full permissions, and no checksum
            // is set for it here. Overwriting an existing file below passes the checksum of the
            // new content along. A test that needs a checksum on a new file has to set it itself.
            if (!remote.exists(serverPath(arg(1))))
                return remote.addFile(serverPath(arg(1)), content, timeOf(arg(3), serverEditTime))
                    && remote.setPermissions(serverPath(arg(1)), "WDNVR");
            // The content passes through a file beside the sync folder, not inside it, where
            // discovery would find it as a new local file. Each write reuses the name; opening for
            // writing empties it first.
            const QString source = _driver.localPath(QStringLiteral("../server-upload"));
            QFile file(source);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
                return false;
            // Closing flushes the buffered bytes. Until then the file named by the path may be
            // shorter than the content whose checksum is passed with it.
            file.close();
            return remote.writeFile(serverPath(arg(1)), source, timeOf(arg(3), serverEditTime), syncedTime,
                sha1Header(content));
        }
        if (verb == QLatin1String("pin")) { // path keep|online|unset, in the journal; "/" for the folder
            const QHash<QString, PinState> states { { QStringLiteral("keep"), PinState::KeepLocal },
                { QStringLiteral("online"), PinState::CloudOnly }, { QStringLiteral("unset"), PinState::Unset } };
            // A misspelt state makes the row fail; without this test the lookup below would give a
            // default-constructed state and the row would check something else.
            if (!states.contains(arg(2)))
                return false;
            // The journal addresses the sync folder itself by the empty path, which a row cannot
            // write as an argument, so "/" stands for it. Other paths are local names, with the
            // suffix where the entry is a placeholder.
            const QByteArray path = arg(1) == QLatin1String("/") ? QByteArray() : arg(1).toUtf8();
            _driver.journal().internalPinStates().setForPath(path, states.value(arg(2)));
            return true;
        }
        // A folder goes with its whole content, which QFile::remove() cannot do. A path that does
        // not exist counts as a file here, and its failed removal fails the row, so a wrong path
        // in a row is noticed.
        if (verb == QLatin1String("lrm"))
            return QFileInfo(_driver.localPath(arg(1))).isDir() ? QDir(_driver.localPath(arg(1))).removeRecursively()
                                                                : QFile::remove(_driver.localPath(arg(1)));
        if (verb == QLatin1String("srm"))
            return remote.remove(serverPath(arg(1)));
        // Creates the folders above the target first, since a rename does not. QFile::rename()
        // does not replace an existing target, so a row has to remove that file beforehand. The
        // moved file keeps its modification time, which makes it recognisable as the synced one.
        if (verb == QLatin1String("lmv"))
            return QDir().mkpath(QFileInfo(_driver.localPath(arg(2))).absolutePath())
                && QFile::rename(_driver.localPath(arg(1)), _driver.localPath(arg(2)));
        if (verb == QLatin1String("smv"))
            return remote.move(serverPath(arg(1)), serverPath(arg(2)));
        // The time is set explicitly because a copy need not inherit it. Size and time then equal
        // the original's, and the row shows that such a twin is still no move while the original
        // is in place.
        if (verb == QLatin1String("lcp")) // a copy with the original's time
            return QFile::copy(_driver.localPath(arg(1)), _driver.localPath(arg(2)))
                && FileSystem::setModTime(_driver.localPath(arg(2)), time_t(syncedTime));
        if (verb == QLatin1String("lmkdir"))
            return _driver.makeLocalFolder(arg(1));
        if (verb == QLatin1String("smkdir"))
            return remote.addFolder(serverPath(arg(1)), serverEditTime)
                && remote.setPermissions(serverPath(arg(1)), "WDNVCKR");
        if (verb == QLatin1String("sperm"))
            return remote.setPermissions(serverPath(arg(1)), arg(2).toUtf8());
        if (verb == QLatin1String("jrmrecord")) // only the path's own record goes, as a run stopped before writing it leaves it
            return _driver.journal().deleteFileRecord(arg(1), false);
        if (verb == QLatin1String("snochecksum"))
            return remote.setChecksums(serverPath(arg(1)), QByteArray());
        if (verb == QLatin1String("stwin")) { // a second server path with the same id and etag
            const RemoteTree::Entry *entry = remote.find(serverPath(arg(1)));
            if (!entry)
                return false;
            // The id and etag are copied out before the tree changes, since adding an entry may
            // move the one the pointer refers to. The etag is set last, so that none of the other
            // steps can replace it.
            const qint64 fileId = entry->fileId;
            const QByteArray etag = entry->etag;
            const QByteArray content = remote.content(serverPath(arg(1)));
            return remote.addFile(serverPath(arg(2)), content, entry->modificationTime)
                && remote.setPermissions(serverPath(arg(2)), "WDNVR") && remote.setFileId(serverPath(arg(2)), fileId)
                && remote.setEtag(serverPath(arg(2)), etag);
        }
        if (verb == QLatin1String("linode")) { // same content and time, new inode
            const QString path = _driver.localPath(arg(1));
            const QString copy = path + QStringLiteral(".copy");
            // The copy is made while the original still exists, which guarantees it a different
            // inode. Removing the file first and writing it again could hand the freed inode back,
            // and the row would then test nothing.
            return QFile::copy(path, copy) && FileSystem::setModTime(copy, time_t(syncedTime)) && QFile::remove(path)
                && QFile::rename(copy, path);
        }
        // Used after "sw" to make the journal agree with the server's etag, so that the time is
        // the only sign of a difference left. The same argument serves as server path and journal
        // path, so the verb suits entries that have one name on both sides, not placeholders.
        if (verb == QLatin1String("jetag")) { // the journal takes the server's new etag
            SyncJournalFileRecord record;
            const RemoteTree::Entry *entry = remote.find(serverPath(arg(1)));
            if (!entry || !_driver.journal().getFileRecord(arg(1), &record) || !record.isValid())
                return false;
            record._etag = entry->etag;
            return _driver.journal().setFileRecord(record);
        }
        if (verb == QLatin1String("jignored")) { // the record says the server holds ignored entries
            SyncJournalFileRecord record;
            // The verb only changes a record that exists, so it must come before anything that
            // drops it. A path without a record fails the row instead of creating a record that no
            // sync had written.
            if (!_driver.journal().getFileRecord(arg(1), &record) || !record.isValid())
                return false;
            record._serverHasIgnoredFiles = true;
            return _driver.journal().setFileRecord(record);
        }
        if (verb == QLatin1String("lostupload")) { // path content: uploaded, answer lost
            const QByteArray content = arg(2).toUtf8();
            // Puts the same bytes with the same time, 1700000100, on both sides, while the journal
            // still describes the version before. For "lostupload a 22" over "f:a=1" the record
            // says one byte and the old etag, and the server holds two bytes under a new one.
            if (!_driver.writeLocalFile(arg(1), content, localEditTime) || !apply(QStringLiteral("sw %1 %2 %3")
                                                                                  .arg(arg(1), arg(2))
                                                                                  .arg(localEditTime)))
                return false;
            // What a started upload leaves in the journal: size, time and checksum of what was
            // sent. By this discovery can tell that the unknown server version is this side's own
            // upload and not a foreign change, which would be a conflict.
            SyncJournalDb::UploadInfo info;
            info._valid = true;
            info._size = content.size();
            info._modtime = localEditTime;
            info._contentChecksum = sha1Header(content);
            _driver.journal().setUploadInfo(arg(1), info);
            return true;
        }
        // A misspelt verb must fail the row. If it were skipped, the row would run without its
        // change and could even pass when it expects nothing to happen.
        qWarning() << "unknown change" << change;
        return false;
    }

    // Has to equal the suffix the plug-in uses, since specs build local names with it and the
    // expected lines spell it out.
    static QString placeholderSuffix() { return QStringLiteral(".nimbra"); }

private:
    DiscoveryDriver &_driver;
    QString _prefix;
    // Local paths in the order of the specs; recordSynced() writes the records in this order.
    QStringList _synced;
    QSet<QString> _placeholders; ///< local paths of synced placeholders
};

/// Every file below `folder` as "path=content", sorted; conflict copies as
/// "conflict copy of <path>=content".
QStringList localFiles(const QString &folder)
{
    QStringList files;
    // Hidden files are included so that an unexpected leftover shows up. Folders are not reported,
    // so a folder left empty goes unnoticed by a comparison of these lists.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString relative = QDir(folder).relativeFilePath(path);
        if (relative.startsWith(QLatin1String(".sync_")) || relative.startsWith(QLatin1String("._sync_")))
            continue; // the journal
        QFile file(path);
        // Gives up with a single entry that names the file, so the comparison fails with a
        // readable reason instead of showing an empty content.
        if (!file.open(QIODevice::ReadOnly))
            return { QStringLiteral("unreadable ") + relative };
        // Everything from the first " (" on is cut off, so a row need not know how the rest of the
        // name is made up. A copy of "a" holding "1" becomes "conflict copy of a=1".
        if (Utility::isConflictFile(relative))
            relative = QStringLiteral("conflict copy of ") + relative.left(relative.indexOf(QLatin1String(" (")));
        files << relative + QLatin1Char('=') + QString::fromUtf8(file.readAll());
    }
    // The iterator promises no order. Expected lists must be written in this sorted order, for
    // example "a=22" before "conflict copy of a=1".
    files.sort();
    return files;
}

} // namespace

// Qt Test feeds each test from the function of the same name ending in _data, where there is one.
// Each run of a test creates its own driver, so no files, records or server entries pass from one
// row to the next.
class TestDiscoveryScenarios : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test. The types have to be registered before a
    // signal that carries them is queued or recorded by a spy.
    void initTestCase() { registerSyncFileItemMetaTypes(); }

    void scenario_data()
    {
        // Names and types must match the fetches in scenario(), and each row must stream its
        // values in this order. Column types are checked at run time, not by the compiler.
        QTest::addColumn<QString>("serverPrefix");
        QTest::addColumn<bool>("suffixMode");
        QTest::addColumn<QStringList>("synced");
        QTest::addColumn<QStringList>("changes");
        // "path INSTRUCTION Direction [dir|placeholder|hydrate|dehydrate] [->target]", or "path -" for no item.
        QTest::addColumn<QStringList>("expected");

        // The flag comes last and has a default, so ordinary rows can leave it out and the suffix
        // rows end in true.
        struct Row
        {
            const char *name;
            QStringList synced;
            QStringList changes;
            QStringList expected;
            bool suffixMode = false;
        };
        // Names and depth are part of a case in the move rows. Those titled "removal found first"
        // have the original "z" at the root and the target "D/b" inside a folder; their partners
        // use "A/b" and "B/z". The refused move ends differently for the original, as "z NONE Up"
        // in one order and "B/z NEW Down" in the other, so renaming a path can turn one case into
        // the other.
        const QList<Row> rows = {
            // Changes.
            { "nothing changed", { "d:D", "f:D/a=1", "f:b=1" }, {}, { "D NONE None dir", "D/a NONE None", "b NONE None" } },
            { "changed locally", { "f:a=1" }, { "lw a 22" }, { "a SYNC Up" } },
            { "changed on the server", { "f:a=1" }, { "sw a 22" }, { "a SYNC Down" } },
            { "changed on both sides", { "f:a=1" }, { "lw a 22", "sw a 333" }, { "a CONFLICT None" } },
            // Equal size and time prove nothing when both changed: the download compares.
            { "changed on both sides alike, no checksum", { "f:a=1" },
                { "lw a 22 1700000500", "sw a 22 1700000500", "snochecksum a" }, { "a CONFLICT None" } },
            { "new on each side", {}, { "lw a 1", "sw b 1", "lmkdir L", "smkdir S" },
                { "a NEW Up", "b NEW Down", "L NEW Up dir", "S NEW Down dir" } },
            { "new on both sides, same content", {}, { "lw a 1 500", "sw a 1 500", "snochecksum a" },
                { "a UPDATE_METADATA Down" } },
            // Size and time count as content only on the first sync: later, the download compares.
            { "new on both sides in a later sync, same size and time", { "f:z=1" },
                { "lw a 1 500", "sw a 2 500", "snochecksum a" }, { "a CONFLICT None", "z NONE None" } },
            { "synced file edited and moved onto a name new on the server, same size and time", { "f:a=1" },
                { "lw a 22 500", "lmv a b", "sw b 33 500", "snochecksum b" }, { "a REMOVE Up", "b CONFLICT None" } },
            { "upload whose answer was lost", { "f:a=1" }, { "lostupload a 22" }, { "a NONE Up" } },
            // A new ETag over the journal's checksum is the synced content: only the local edit is new.
            { "the same bytes stored again on the server, changed locally", { "f:a=1" }, { "sw a 1", "lw a 22" },
                { "a SYNC Up" } },
            { "the same bytes stored again with an older time, changed locally", { "f:a=1" },
                { "sw a 1 older", "lw a 22" }, { "a SYNC Up" } },
            { "the same bytes stored again without checksum, changed locally", { "f:a=1" },
                { "sw a 1", "snochecksum a", "lw a 22" }, { "a CONFLICT None" } },
            // Removals.
            { "removed locally", { "f:a=1", "d:D" }, { "lrm a", "lrm D" }, { "a REMOVE Up", "D REMOVE Up dir" } },
            { "removed on the server", { "f:a=1", "d:D", "f:D/b=1" }, { "srm a", "srm D" },
                { "a REMOVE Down", "D REMOVE Down dir", "D/b REMOVE Down" } },
            { "removed locally, changed on the server", { "f:a=1" }, { "lrm a", "sw a 22" }, { "a NEW Down" } },
            { "removed on the server, changed locally", { "f:a=1" }, { "srm a", "lw a 22" }, { "a NEW Up" } },
            { "removed on both sides", { "f:a=1" }, { "lrm a", "srm a" }, { "a -" } },
            { "folder with ignored server entries removed locally", { "d:D" }, { "jignored D", "lrm D" },
                { "D NONE None dir" } },
            // Kept on the server for them, it comes back for what comes down into it.
            { "folder with ignored server entries removed locally, a file new below it on the server", { "d:D", "f:D/a=1" },
                { "jignored D", "lrm D", "sw D/n 1" }, { "D NEW Down dir", "D/a REMOVE Up", "D/n NEW Down" } },
            { "folder with ignored server entries removed locally, a folder below it made a file on the server",
                { "d:D", "d:D/E" }, { "jignored D", "lrm D", "srm D/E", "sw D/E 1" }, { "D NEW Down dir", "D/E TYPE_CHANGE Down" } },
            // Metadata and types.
            { "only the permissions changed", { "f:a=1" }, { "sperm a WDNR" }, { "a UPDATE_METADATA Down" } },
            { "only the inode changed", { "f:a=1" }, { "linode a" }, { "a UPDATE_METADATA Down" } },
            { "file turned into a folder locally", { "f:a=1" }, { "lrm a", "lmkdir a" }, { "a TYPE_CHANGE Up dir" } },
            { "file turned into a folder on the server", { "f:a=1" }, { "srm a", "smkdir a" },
                { "a TYPE_CHANGE Down dir" } },
            // A folder whose server copy became a file is not listed on the server;
            // another change in the tree is discovered in the same run. What is only
            // local inside stays on the local side (the whole runs keep it).
            { "folder turned into a file on the server", { "d:D", "f:D/a=1", "d:D/E", "f:D/E/e=1", "f:b=1" },
                { "srm D", "sw D 1", "sw b 22" },
                { "D TYPE_CHANGE Down", "D/a REMOVE Down", "D/E REMOVE Down dir", "b SYNC Down" } },
            { "folder turned into a file on the server, holding a new local file", { "d:D", "f:D/a=1", "f:b=1" },
                { "srm D", "sw D 1", "lw D/n 1", "sw b 22" },
                { "D CONFLICT Down", "D/a REMOVE Down", "D/n NEW Up", "b SYNC Down" } },
            { "folder turned into a file on the server, a file inside changed locally", { "d:D", "d:D/E", "f:D/E/a=1" },
                { "srm D", "sw D 1", "lw D/E/a 22" }, { "D TYPE_CHANGE Down", "D/E NEW Up dir", "D/E/a NEW Up" } },
            { "folder turned into a file locally", { "d:D", "f:D/a=1" }, { "lrm D", "lw D 1" }, { "D TYPE_CHANGE Up" } },
            // The entries the server holds there that this side does not sync
            // keep the folder; the local file becomes a conflict copy.
            { "folder turned into a file locally, a hidden file new in it on the server", { "d:D", "f:D/a=1" },
                { "sw D/.h 1", "lrm D", "lw D 1" }, { "D CONFLICT Down dir" } },
            { "folder with ignored server entries turned into a file locally", { "d:D" },
                { "sw D/.h 1", "jetag D", "jignored D", "lrm D", "lw D 1" }, { "D CONFLICT Down dir" } },
            // Renames and moves.
            { "server rename", { "f:a=1" }, { "smv a b" }, { "a RENAME Down ->b" } },
            { "server rename into a folder", { "d:D", "f:a=1" }, { "smv a D/a" }, { "a RENAME Down ->D/a" } },
            { "server rename, local original changed", { "f:a=1" }, { "smv a b", "lw a 22" },
                { "a NEW Up", "b NEW Down" } },
            { "server copy keeping the id is no rename", { "f:a=1" }, { "stwin a b" },
                { "a NONE None", "b NEW Down" } },
            { "local move", { "f:a=1", "d:D" }, { "lmv a D/b" }, { "a RENAME Up ->D/b" } },
            { "local move, original changed on the server", { "f:z=1" }, { "lmv z b", "sw z 22" },
                { "b NEW Up", "z NEW Down" } },
            { "local move confirmed on the server", { "f:z=1" }, { "lmv z b" }, { "z RENAME Up ->b" } },
            { "moved and edited is no move", { "f:a=1" }, { "lmv a b", "lw b 22" }, { "a REMOVE Up", "b NEW Up" } },
            { "copy is no move", { "f:a=1" }, { "lcp a b" }, { "a NONE None", "b NEW Up" } },
            // The original's removal is undone when found first, else prevented.
            { "move into a folder without C, removal found first", { "d:D:WDNVKR", "f:z=1" }, { "lmv z D/b" },
                { "D/b ERROR Up", "z NONE Up" } },
            { "move into a folder without C", { "d:A:WDNVKR", "d:B", "f:B/z=1" }, { "lmv B/z A/b" },
                { "A/b ERROR Up", "B/z NEW Down" } },
            // Special cases.
            { "mail file rewritten unchanged", { "f:m.EML=1", "f:t.txt=1" },
                { "lw m.EML 1", "lw t.txt 1" }, { "m.EML UPDATE_METADATA Up", "t.txt SYNC Up" } },
            { "modification time two days ahead", { "f:a=1", "f:b=1" }, { "lw a 22 now+48h", "lw b 22 now+23h" },
                { "a ERROR None", "b SYNC Up" } },
            { "removed folder holding a new local file", { "d:D" }, { "srm D", "lw D/n 1" },
                { "D NEW Up dir", "D/n NEW Up" } },
            { "folder replaced by a file while a file inside changed on the server", { "d:D", "f:D/a=1" },
                { "lrm D", "lw D 1", "sw D/a 22" }, { "D CONFLICT Down dir" } },
            // The same two levels down: what changed below reaches every folder above it.
            { "removed folder holding a new local file two levels down", { "d:D", "f:D/a=1", "d:D/E", "d:D/E/F" },
                { "srm D", "lw D/E/F/n 1" },
                { "D NEW Up dir", "D/a REMOVE Down", "D/E NEW Up dir", "D/E/F NEW Up dir", "D/E/F/n NEW Up" } },
            { "folder removed here, a file two levels down changed on the server",
                { "d:D", "f:D/a=1", "d:D/E", "d:D/E/F", "f:D/E/F/b=1" }, { "lrm D", "sw D/E/F/b 22" },
                { "D NEW Down dir", "D/a REMOVE Up", "D/E NEW Down dir", "D/E/F NEW Down dir" } },
            { "folder replaced by a file while a file two levels down changed on the server",
                { "d:D", "d:D/E", "d:D/E/F", "f:D/E/F/b=1" }, { "lrm D", "lw D 1", "sw D/E/F/b 22" },
                { "D CONFLICT Down dir", "D/E NEW Down dir" } },
            { "read-only file changed locally", { "f:a=1:DNVR" }, { "lw a 22" }, { "a CONFLICT Down" } },
            // An older-dated server version must not be overwritten by the upload of rule a.
            { "older server version with a changed etag", { "f:a=1" }, { "sw a 22 older" }, { "a CONFLICT None" } },
            { "older server time with an unchanged etag", { "f:a=1" }, { "sw a 22 older", "jetag a" }, { "a SYNC Up" } },
            // A move the server may not make: the copy goes, the original stays.
            { "move of a file that may be deleted but not moved", { "d:A", "d:B", "f:B/z=1:WDNR" },
                { "lmv B/z A/b" }, { "A/b REMOVE Down", "B/z NEW Down" } },
            { "move of a file that may be deleted but not moved, removal found first", { "d:D", "f:z=1:WDNR" },
                { "lmv z D/b" }, { "D/b REMOVE Down", "z NONE Up" } },
        };
        // Suffix placeholders ("p:"), with the suffix plug-in.
        const QList<Row> suffixRows = {
            { "placeholder unchanged", { "p:a=1", "f:b=1" }, {}, { "a.nimbra NONE None placeholder", "b NONE None" }, true },
            { "placeholder removed locally is recreated", { "p:a=1" }, { "lrm a.nimbra" },
                { "a.nimbra NEW Down placeholder" }, true },
            { "placeholder removed on the server", { "p:a=1" }, { "srm a" }, { "a.nimbra REMOVE Down placeholder" }, true },
            { "placeholder changed on the server", { "p:a=1" }, { "sw a 22" }, { "a.nimbra UPDATE_METADATA Down placeholder" },
                true },
            { "placeholder without record", {}, { "lwp x.nimbra" }, { "x.nimbra REMOVE Down placeholder" }, true },
            // A file named like a placeholder that holds anything else is the user's.
            { "a user's file with the suffix, one other byte", {}, { "lw x.nimbra x" }, { "x.nimbra IGNORE None placeholder" },
                true },
            { "a user's file with the suffix, empty", {}, { "lw x.nimbra" }, { "x.nimbra IGNORE None placeholder" }, true },
            { "a user's file with the suffix, two bytes", {}, { "lw x.nimbra xx" }, { "x.nimbra IGNORE None placeholder" },
                true },
            { "a user's file at a new server file's placeholder name", {}, { "sw r 1", "lw r.nimbra mine" },
                { "r.nimbra CONFLICT None placeholder" }, true },
            { "a placeholder without record for a new server file", {}, { "sw r 1", "lwp r.nimbra" },
                { "r.nimbra UPDATE_METADATA Down placeholder" }, true },
            { "placeholder rewritten with its own byte", { "p:a=1" }, { "lwp a.nimbra" }, { "a.nimbra NONE None placeholder" },
                true },
            { "placeholder the user wrote into", { "p:a=1" }, { "lw a.nimbra notes" },
                { "a.nimbra CONFLICT None placeholder" }, true },
            { "placeholder the user wrote one byte into", { "p:a=1" }, { "lw a.nimbra x" },
                { "a.nimbra CONFLICT None placeholder" }, true },
            { "placeholder the user wrote into, changed on the server", { "p:a=1" }, { "lw a.nimbra notes", "sw a 22" },
                { "a.nimbra CONFLICT None placeholder" }, true },
            { "placeholder the user wrote into, pinned to stay local", { "p:a=1" },
                { "lw a.nimbra notes", "pin a.nimbra keep" }, { "a SYNC Down hydrate" }, true },
            { "placeholder the user wrote into, removed on the server", { "p:a=1" }, { "lw a.nimbra notes", "srm a" },
                { "a.nimbra IGNORE None placeholder" }, true },
            { "folder removed on the server with a placeholder the user wrote into", { "d:D", "p:D/a=1" },
                { "lw D/a.nimbra notes", "srm D" }, { "D NONE Down dir", "D/a.nimbra IGNORE None placeholder" }, true },
            { "placeholder renamed locally", { "p:a=1" }, { "lmv a.nimbra b.nimbra" },
                { "a.nimbra RENAME Up placeholder ->b.nimbra" }, true },
            { "placeholder renamed to its plain name", { "p:a=hello" }, { "lmv a.nimbra a" }, { "a SYNC Down hydrate" }, true },
            { "placeholder renamed to its plain name, gone on the server", { "p:a=hello" }, { "lmv a.nimbra a", "srm a" },
                { "a REMOVE Down" }, true },
            { "placeholder renamed to its plain name and written, gone on the server", { "p:a=hello" },
                { "lmv a.nimbra a", "lw a notes", "srm a" }, { "a NEW Up" }, true },
            { "folder with a placeholder renamed to its plain name and written, gone on the server",
                { "d:D", "p:D/a=hello" }, { "lmv D/a.nimbra D/a", "lw D/a notes", "srm D" },
                { "D NEW Up dir", "D/a NEW Up" }, true },
            // A server file that became a folder: the folder takes the plain name.
            { "placeholder whose server file became a folder", { "p:a=1" }, { "srm a", "smkdir a", "sw a/in 1" },
                { "a TYPE_CHANGE Down dir", "a/in.nimbra NEW Down placeholder", "a.nimbra -" }, true },
            { "placeholder the user wrote into, server file became a folder", { "p:a=1" },
                { "lw a.nimbra notes", "srm a", "smkdir a" }, { "a CONFLICT Down dir", "a.nimbra -" }, true },
            { "placeholder removed locally, server file became a folder", { "p:a=1" }, { "lrm a.nimbra", "srm a", "smkdir a" },
                { "a TYPE_CHANGE Down dir", "a.nimbra -" }, true },
            { "hydrated file whose server file became a folder", { "f:a=1" }, { "srm a", "smkdir a" },
                { "a TYPE_CHANGE Down dir" }, true },
            // A dehydration that ended after the hydrated file's removal.
            { "placeholder where the record is still the file's", { "f:a=1" }, { "lrm a", "lwp a.nimbra" },
                { "a.nimbra NONE None placeholder", "a -" }, true },
            { "placeholder where the record is still the file's, changed on the server", { "f:a=1" },
                { "lrm a", "lwp a.nimbra", "sw a 22" }, { "a.nimbra UPDATE_METADATA Down placeholder", "a -" }, true },
            { "placeholder where the record is still the file's, pinned to stay local", { "f:a=1" },
                { "lrm a", "lwp a.nimbra", "pin / keep" }, { "a SYNC Down hydrate" }, true },
            { "placeholder pinned to stay local", { "p:a=1" }, { "pin a.nimbra keep" }, { "a SYNC Down hydrate" }, true },
            { "hydrated file pinned online-only", { "f:a=1", "f:b=1" }, { "pin a online" },
                { "a SYNC Down dehydrate", "b NONE None" }, true },
            { "hydrated file renamed to the placeholder's name", { "f:a=1" }, { "lmv a a.nimbra" },
                { "a.nimbra SYNC Down dehydrate" }, true },
            { "new on the server, folder unset", {}, { "sw n 1" }, { "n.nimbra NEW Down placeholder" }, true },
            { "new on the server, folder kept local", {}, { "pin / keep", "sw n 1" }, { "n NEW Down" }, true },
            { "new on the server with the suffix", {}, { "sw s.nimbra 1" }, { "s.nimbra IGNORE None" }, true },
            { "placeholder renamed on the server", { "p:a=1" }, { "smv a b" }, { "a.nimbra RENAME Down placeholder ->b.nimbra" },
                true },
            // Folders are never placeholders, whatever their name.
            { "a user's synced folder named with the suffix", { "d:F.nimbra", "f:F.nimbra/x=1" }, {},
                { "F.nimbra IGNORE None dir", "F -" }, true },
            { "a user's new folder named with the suffix", {}, { "lw P.nimbra/x 1" },
                { "P.nimbra NEW Up dir", "P.nimbra/x NEW Up", "P -" }, true },
        };
        // Each row is added once per prefix, and the name shows the combination, as in "below
        // sub-folder: suffix mode: placeholder unchanged". The same name selects a single row on
        // the command line.
        for (const char *prefix : { "", "sub/" }) {
            for (const Row &row : rows + suffixRows) {
                QTest::addRow("%s%s%s", *prefix ? "below sub-folder: " : "at root: ", row.suffixMode ? "suffix mode: " : "",
                    row.name)
                    << QString::fromLatin1(prefix) << row.suffixMode << row.synced << row.changes << row.expected;
            }
        }
    }

    void scenario()
    {
        QFETCH(QString, serverPrefix);
        QFETCH(bool, suffixMode);
        QFETCH(QStringList, synced);
        QFETCH(QStringList, changes);
        QFETCH(QStringList, expected);

        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        if (suffixMode) {
            // The shared pointer takes over what the factory's pointer releases. The plug-in must
            // be loadable by the test, otherwise the check below fails the row.
            QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::Suffix, nullptr).release());
            QVERIFY(vfs);
            VfsSetupParams params;
            // The plug-in receives the journal as a pointer to the driver's own, and it is started
            // completely before the options hand it to discovery.
            params.localPath = driver.localPath();
            params.journal = &driver.journal();
            params.account = driver.account();
            QString error;
            QVERIFY(vfs->start(params, error));
            driver.options._vfs = vfs;
            // Set before the row's changes are applied, so that "pin / keep" can replace it. Unset
            // is what makes a new server file arrive as a placeholder: "sw n 1" alone gives
            // "n.nimbra", and with "pin / keep" it gives "n".
            driver.journal().internalPinStates().setForPath(QByteArray(), PinState::Unset);
        }
        Scenario scenario(driver, serverPrefix);
        // The remote folder must exist before entries are added below it. It is created as "sub",
        // without the slash, while discovery is given "/sub/".
        if (!serverPrefix.isEmpty()) {
            QVERIFY(driver.remote().addFolder(serverPrefix.chopped(1)));
            driver.remoteFolder = QLatin1Char('/') + serverPrefix;
        }
        for (const QString &entry : synced)
            QVERIFY2(scenario.addSynced(entry), qPrintable(entry));
        QVERIFY(scenario.recordSynced());
        for (const QString &change : changes)
            QVERIFY2(scenario.apply(change), qPrintable(change));

        // Fatal errors are checked before the finished flag, so that a failing run shows their
        // text and not just that it did not finish.
        const DiscoveryResult result = driver.run();
        QVERIFY2(result.fatalErrors.isEmpty(), qPrintable(result.fatalErrors.join(QLatin1Char('\n'))));
        QVERIFY(result.finished);

        // Only the listed paths are checked; an item that no line mentions does not fail the row.
        // A row that means a path to have no item must say so with "-", as "a.nimbra -" does where
        // a folder takes the plain name.
        for (const QString &line : expected) {
            // The path ends at the first space, and the rest is compared as one text. For "a
            // RENAME Down ->b" the item is looked up under the old name "a", and the target is
            // part of the description.
            const qsizetype space = line.indexOf(QLatin1Char(' '));
            const QString path = line.left(space);
            const QString expectation = line.mid(space + 1);
            const SyncFileItemPtr item = result.item(path);
            if (expectation == QLatin1String("-")) {
                QVERIFY2(!item, qPrintable(path + QStringLiteral(": ") + (item ? itemDescription(*item) : QString())));
                continue;
            }
            // A missing item is reported with the paths of all items found, which often shows
            // under which other name the change was discovered.
            QVERIFY2(item, qPrintable(path + QStringLiteral(" has no item; items: ") + result.files().join(QLatin1Char(','))));
            QCOMPARE(path + QLatin1Char(' ') + itemDescription(*item), line);
        }

        // A local removal carries what discovery saw of the local file, which
        // the removal checks before deleting. Placeholders are checked by their
        // content instead.
        for (const SyncFileItemPtr &item : result.items) {
            // Narrows the check to plain files that would be deleted on disk. In the row where "a"
            // and "D" are removed on the server, that leaves "a" and "D/b" but not the folder "D".
            if (item->_instruction != TIDEL_INSTRUCTION_REMOVE || item->_direction != SyncFileItem::Down
                || item->isDirectory() || item->_type == ItemTypeVirtualFile)
                continue;
            tidel_file_stat_t stat;
            if (tidel_vio_local_stat(driver.localPath(item->_file).toUtf8().constData(), &stat) != 0)
                continue; // inside a removed folder whose side was not listed
            // Discovery has only decided on the removal, so the file is still there to be
            // measured. For "f:a=1" both sides of the comparison are 1 byte and the time
            // 1700000000. With other values the later check before deleting would take the file
            // for changed.
            QCOMPARE(item->_previousSize, stat.size);
            QCOMPARE(item->_previousModtime, stat.modtime);
        }
    }

    // The two protective decisions carried out by a whole run: what is on
    // disk and on the server afterwards.
    void wholeRun_data()
    {
        // Both result lists hold files as "path=content" in sorted order and leave out folders. A
        // conflict copy is listed on the local side only; the server's list skips such files.
        QTest::addColumn<QString>("serverPrefix");
        QTest::addColumn<QStringList>("synced");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QStringList>("localAfter");
        QTest::addColumn<QStringList>("serverAfter"); ///< the files below the remote folder

        for (const char *prefix : { "", "sub/" }) {
            const auto name = [prefix](const char *row) {
                return QByteArray(*prefix ? "below sub-folder: " : "at root: ") + row;
            };
            // The conflict that discovery reports ends without loss: the server's "22", dated
            // 1699999000, takes the name, and the local "1" survives as a conflict copy.
            QTest::newRow(name("older server version, other bytes"))
                << QString::fromLatin1(prefix) << QStringList { "f:a=1" } << QStringList { "sw a 22 older" }
                << QStringList { "a=22", "conflict copy of a=1" } << QStringList { "a=22" };
            // The same decision with equal bytes. The comparison after the download finds no
            // difference, so no conflict copy may remain.
            QTest::newRow(name("older server version, same bytes"))
                << QString::fromLatin1(prefix) << QStringList { "f:a=1" } << QStringList { "sw a 1 older" }
                << QStringList { "a=1" } << QStringList { "a=1" };
            // With the etag already known to the journal, the server's version is not new, and the
            // local "1" is uploaded over "22". This is the counterpart of the first row, where the
            // etag is new and that upload must not happen.
            QTest::newRow(name("older server time, unchanged etag"))
                << QString::fromLatin1(prefix) << QStringList { "f:a=1" } << QStringList { "sw a 22 older", "jetag a" }
                << QStringList { "a=1" } << QStringList { "a=1" };
            // The local removal still reaches "D/a", which disappears from the server, while the
            // folder itself stays and comes back here to hold the new "n".
            QTest::newRow(name("folder with ignored server entries removed here, a file new below it on the server"))
                << QString::fromLatin1(prefix) << QStringList { "d:D", "f:D/a=1" } << QStringList { "jignored D", "lrm D", "sw D/n 1" }
                << QStringList { "D/n=1" } << QStringList { "D/n=1" };
            // The file ends where it started on both sides: the moved copy "A/b" is removed here,
            // and "B/z" is fetched again from the server.
            QTest::newRow(name("move of a file that may be deleted but not moved"))
                << QString::fromLatin1(prefix) << QStringList { "d:A", "d:B", "f:B/z=1:WDNR" }
                << QStringList { "lmv B/z A/b" } << QStringList { "B/z=1" } << QStringList { "B/z=1" };
        }
    }
    void wholeRun()
    {
        QFETCH(QString, serverPrefix);
        QFETCH(QStringList, synced);
        QFETCH(QStringList, changes);
        QFETCH(QStringList, localAfter);
        QFETCH(QStringList, serverAfter);

        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        Scenario scenario(driver, serverPrefix);
        if (!serverPrefix.isEmpty())
            QVERIFY(driver.remote().addFolder(serverPrefix.chopped(1)));
        for (const QString &entry : synced)
            QVERIFY2(scenario.addSynced(entry), qPrintable(entry));
        QVERIFY(scenario.recordSynced());
        for (const QString &change : changes)
            QVERIFY2(scenario.apply(change), qPrintable(change));

        // The engine borrows the account and the journal, so it is declared after the driver and
        // destroyed before it. The remote folder is given to the engine directly, "/" or "/sub/";
        // the driver's own setting serves only its discovery runs.
        SyncEngine engine(driver.account(), driver.localPath(), QLatin1Char('/') + serverPrefix, &driver.journal());
        engine.setOptions(driver.options);
        // Connected before the start, so that no emission is missed.
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        // wait() runs the event loop the sync depends on, and it returns false after 60 seconds
        // instead of hanging. The count afterwards makes sure the run reported its end once.
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.count(), 1);

        QCOMPARE(localFiles(driver.localPath()), localAfter);
        QStringList onServer;
        for (const QString &path : driver.remote().paths()) {
            const RemoteTree::Entry *entry = driver.remote().find(path);
            // An empty prefix matches every path. With "sub/", the folder "sub" itself lacks the
            // slash and is left out, as is anything beside it.
            if (!path.startsWith(serverPrefix) || !entry || entry->isFolder() || Utility::isConflictFile(path))
                continue;
            // Cuts the prefix off again, so "sub/D/n" becomes "D/n=1" and one expected list serves
            // both prefixes.
            onServer << path.mid(serverPrefix.size()) + QLatin1Char('=') + QString::fromUtf8(driver.remote().content(path));
        }
        onServer.sort();
        QCOMPARE(onServer, serverAfter);
    }

    void fileInPlaceOfAFolderLeavesNoRecordsBelow_data()
    {
        QTest::addColumn<QStringList>("changes");
        // The rows differ in which side made "A" a file and whether the local folder is gone when
        // the run starts. In each of them the file ends with the content "22", which lets one set
        // of checks serve all.
        QTest::newRow("replaced here, uploaded") << QStringList { "lrm A", "lw A 22" };
        QTest::newRow("replaced on the server, the folder gone here") << QStringList { "lrm A", "srm A", "sw A 22" };
        QTest::newRow("replaced on the server, the folder still here") << QStringList { "srm A", "sw A 22" };
        // The folder's own record was never written (its download stopped after
        // its content's); the same file then put in its place on both sides
        // needs no transfer, only its record.
        QTest::newRow("replaced alike on both sides, the folder unrecorded")
            << QStringList { "jrmrecord A", "lrm A", "lw A 22 1700000500", "srm A", "sw A 22 1700000500", "snochecksum A" };
    }
    // Whichever side made the path a file and whatever became of the local
    // folder: once the file is recorded, nothing below it is.
    void fileInPlaceOfAFolderLeavesNoRecordsBelow()
    {
        QFETCH(QStringList, changes);
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        Scenario scenario(driver, QString());
        // Two levels of content below "A", so that clearing only the folder's direct children
        // would leave the record of "A/c/d" behind and fail the test.
        for (const char *entry : { "d:A", "f:A/b=1", "d:A/c", "f:A/c/d=1" })
            QVERIFY2(scenario.addSynced(QString::fromLatin1(entry)), entry);
        QVERIFY(scenario.recordSynced());
        for (const QString &change : changes)
            QVERIFY2(scenario.apply(change), qPrintable(change));

        SyncEngine engine(driver.account(), driver.localPath(), QStringLiteral("/"), &driver.journal());
        engine.setOptions(driver.options);
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.count(), 1);

        SyncJournalFileRecord record;
        QVERIFY(driver.journal().getFileRecord(QStringLiteral("A"), &record));
        // The list of records below is meaningful only if the run really dealt with "A", so its
        // type, recorded as a folder in most rows, and the server's content are checked first.
        QCOMPARE(record._type, ItemTypeFile);
        QCOMPARE(driver.remote().content(QStringLiteral("A")), QByteArray("22"));
        QStringList below;
        // Collects the paths instead of counting them, so a failure names the records that were
        // left.
        QVERIFY(driver.journal().getFilesBelowPath("A", [&below](const SyncJournalFileRecord &r) { below << QString::fromUtf8(r._path); }));
        QVERIFY2(below.isEmpty(), qPrintable(below.join(QLatin1Char(','))));
    }

    void lostUploadStoresTheServerEtag_data()
    {
        QTest::addColumn<QStringList>("synced");
        QTest::addColumn<QStringList>("changes");
        QTest::newRow("a changed file") << QStringList { "f:a=1" } << QStringList { "lostupload a 22" };
        // The records of the folder's content must go with it.
        QTest::newRow("a file that replaced a folder")
            << QStringList { "d:a", "f:a/b=1", "d:a/c", "f:a/c/d=1" } << QStringList { "lrm a", "srm a", "lostupload a 22" };
    }
    void lostUploadStoresTheServerEtag()
    {
        QFETCH(QStringList, synced);
        QFETCH(QStringList, changes);
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        Scenario scenario(driver, QString());
        for (const QString &entry : synced)
            QVERIFY2(scenario.addSynced(entry), qPrintable(entry));
        QVERIFY(scenario.recordSynced());
        for (const QString &change : changes)
            QVERIFY2(scenario.apply(change), qPrintable(change));
        // The server lists the checksum the upload sent (a new file's too).
        QVERIFY(driver.remote().setChecksums(QStringLiteral("a"), sha1Header("22")));
        // Discovery alone runs here, no engine. Whatever the checks below find in the journal was
        // therefore written by discovery itself when it recognised the upload.
        const DiscoveryResult result = driver.run();
        QVERIFY(result.finished);
        SyncJournalFileRecord record;
        QVERIFY(driver.journal().getFileRecord(QStringLiteral("a"), &record));
        // With the server's etag recorded, the next run has no reason to see the uploaded version
        // as a change. The value before was the etag of the synced version, or that of the folder.
        QCOMPARE(record._etag, driver.remote().find(QStringLiteral("a"))->etag);
        QCOMPARE(record._checksumHeader, sha1Header("22"));
        QCOMPARE(record._type, ItemTypeFile);
        QStringList below;
        QVERIFY(driver.journal().getFilesBelowPath("a", [&below](const SyncJournalFileRecord &r) { below << QString::fromUtf8(r._path); }));
        QVERIFY2(below.isEmpty(), qPrintable(below.join(QLatin1Char(','))));
    }

    // The user changed the file after the lost answer: its upload is described
    // by the local file (size, time, no checksum yet), never by the server's
    // version that discovery found, whose checksum would go up with other bytes.
    void changeAfterALostUploadIsDescribedByTheLocalFile()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        Scenario scenario(driver, QString());
        QVERIFY(scenario.addSynced(QStringLiteral("f:a=1")));
        QVERIFY(scenario.recordSynced());
        QVERIFY(scenario.apply(QStringLiteral("lostupload a 22")));
        QVERIFY(driver.remote().setChecksums(QStringLiteral("a"), sha1Header("22")));
        // The file now has 4 bytes and the time 1700000900. That fits neither the synced record (1
        // byte, 1700000000) nor the upload's (2 bytes, 1700000100), while the server's version
        // still fits the upload. So the server brings nothing new, and the local edit must go up.
        QVERIFY(scenario.apply(QStringLiteral("lw a 4444 1700000900")));
        const DiscoveryResult result = driver.run();
        QVERIFY(result.finished);
        const SyncFileItemPtr item = result.item(QStringLiteral("a"));
        QVERIFY(item);
        // The instruction and direction show that the server's version was recognised as this
        // side's own; taken for a foreign change, it would have made this a conflict. The fields
        // after them must all come from the file on disk.
        QCOMPARE(item->_instruction, TIDEL_INSTRUCTION_SYNC);
        QCOMPARE(item->_direction, SyncFileItem::Up);
        QCOMPARE(item->_checksumHeader, QByteArray());
        QCOMPARE(item->_size, qint64(4));
        QCOMPARE(item->_modtime, qint64(1700000900));
    }

    void listedFolderRemembersIgnoredServerEntries()
    {
        DiscoveryDriver driver;
        QVERIFY(driver.isValid());
        Scenario scenario(driver, QString());
        QVERIFY(scenario.addSynced(QStringLiteral("d:D")));
        QVERIFY(scenario.addSynced(QStringLiteral("d:E")));
        QVERIFY(scenario.recordSynced());
        // Matches "x.tmp" but not "y". Both folders get a new server file, so "E" is the
        // counter-check: a change on the server alone must not set the flag.
        driver.excludes().addManualExclude(QStringLiteral("*.tmp"));
        QVERIFY(scenario.apply(QStringLiteral("sw D/x.tmp 1")));
        QVERIFY(scenario.apply(QStringLiteral("sw E/y 1")));
        const DiscoveryResult result = driver.run();
        QVERIFY(result.finished);
        QVERIFY(result.item(QStringLiteral("D")));
        // The record field of this name is what "jignored" sets by hand in the table, where a
        // folder that has it is kept on the server when it is removed locally.
        QVERIFY(result.item(QStringLiteral("D"))->_serverHasIgnoredFiles);
        QVERIFY(!result.item(QStringLiteral("E"))->_serverHasIgnoredFiles);
    }
};

// Provides an application object with an event loop, which the waiting tests need, but no display.
// The include after it is required because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestDiscoveryScenarios)
#include "testdiscoveryscenarios.moc"
