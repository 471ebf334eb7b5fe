/*
 * Checks how a sync item starts out, sorts, compares, streams and converts to and from a journal
 * record, and how the sync options take their values from environment variables. fullItem()
 * supplies an item with distinctive values, and compareEveryMember() checks a copy of it member by
 * member, because the item's own equality looks at the original path alone. Items that need little
 * more than a path come from SyncFileItemBuilder. The meta-types are registered once before the
 * first test, which the lookups by name in metaTypes() depend on. The process environment is the
 * state the option tests share: they set variables, and cleanup() removes them again after each
 * run.
 */
#include "syncfileitem.h"
#include "syncfileitembuilder.h"
#include "syncoptions.h"
#include "vfs.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <algorithm>

using namespace LNT;
using LNT::Test::SyncFileItemBuilder;

namespace {

// Maps the items to their destinations in the order given, so that a sorted vector can be compared
// with a plain list of paths.
QStringList destinations(const SyncFileItemVector &items)
{
    QStringList result;
    for (const auto &item : items)
        result << item->destination();
    return result;
}

/// An item with every member away from its default.
SyncFileItem fullItem()
{
    SyncFileItem item;
    item._file = QStringLiteral("dir/file.txt");
    item._renameTarget = QStringLiteral("dir/renamed.txt");
    item._originalFile = QStringLiteral("old/file.txt");
    // The pending type also matters to toRecord(), which replaces it row by row; the stream tests
    // keep this one.
    item._type = ItemTypeVirtualFileDehydration;
    item._direction = SyncFileItem::Down;
    item._serverHasIgnoredFiles = true;
    item._hasBlacklistEntry = true;
    item._errorMayBeBlacklisted = true;
    item._status = SyncFileItem::BlacklistedError;
    item._isRestoration = true;
    item._httpErrorCode = 507;
    item._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVCKRSMmz"));
    // The non-ASCII first letter makes a lossy text conversion show up in the stream round trip.
    item._errorString = QString::fromUtf8("Ärger");
    item._responseTimestamp = "Wed, 16 Dec 2026 10:00:00 GMT";
    item._requestId = "request-1";
    item._affectedItems = 7;
    item._instruction = TIDEL_INSTRUCTION_UPDATE_METADATA;
    item._creationTime = 1600000000;
    item._modtime = 1700000001;
    item._etag = "etag-1";
    // More than 32 bits can hold: cut to 32 bits, 5000000000 would come back as 705032704.
    item._size = 5000000000LL;
    item._inode = 0xFFFFFFFFFFFFFFF0ULL; // the top bit must survive the signed form
    item._fileId = "00000042instance";
    item._checksumHeader = "SHA1:0123456789abcdef";
    item._previousSize = 42;
    item._previousModtime = 1500000002;
    item._directDownloadUrl = QStringLiteral("https://example.invalid/direct");
    item._directDownloadCookies = QStringLiteral("session=1");
    return item;
}

// Goes through the members one by one because operator== would already accept two items that share
// nothing but _originalFile. A member added to the item is covered only when it is both set in
// fullItem() and compared here. A failing QCOMPARE leaves this helper only; the calling test is
// marked as failed but runs on.
void compareEveryMember(const SyncFileItem &actual, const SyncFileItem &expected)
{
    QCOMPARE(actual._file, expected._file);
    QCOMPARE(actual._renameTarget, expected._renameTarget);
    QCOMPARE(actual._originalFile, expected._originalFile);
    QCOMPARE(int(actual._type), int(expected._type));
    QCOMPARE(actual._direction, expected._direction);
    QCOMPARE(bool(actual._serverHasIgnoredFiles), bool(expected._serverHasIgnoredFiles));
    QCOMPARE(bool(actual._hasBlacklistEntry), bool(expected._hasBlacklistEntry));
    QCOMPARE(bool(actual._errorMayBeBlacklisted), bool(expected._errorMayBeBlacklisted));
    QCOMPARE(actual._status, expected._status);
    QCOMPARE(bool(actual._isRestoration), bool(expected._isRestoration));
    QCOMPARE(actual._httpErrorCode, expected._httpErrorCode);
    QCOMPARE(actual._remotePerm, expected._remotePerm);
    QCOMPARE(actual._errorString, expected._errorString);
    QCOMPARE(actual._responseTimestamp, expected._responseTimestamp);
    QCOMPARE(actual._requestId, expected._requestId);
    QCOMPARE(actual._affectedItems, expected._affectedItems);
    QCOMPARE(actual._instruction, expected._instruction);
    QCOMPARE(actual._creationTime, expected._creationTime);
    QCOMPARE(actual._modtime, expected._modtime);
    QCOMPARE(actual._etag, expected._etag);
    QCOMPARE(actual._size, expected._size);
    QCOMPARE(actual._inode, expected._inode);
    QCOMPARE(actual._fileId, expected._fileId);
    QCOMPARE(actual._checksumHeader, expected._checksumHeader);
    QCOMPARE(actual._previousSize, expected._previousSize);
    QCOMPARE(actual._previousModtime, expected._previousModtime);
    QCOMPARE(actual._directDownloadUrl, expected._directDownloadUrl);
    QCOMPARE(actual._directDownloadCookies, expected._directDownloadCookies);
}

// The names cleanup() unsets. A variable that a test sets but that is not listed here would leak
// into the rows and tests that run after it.
const char *const optionVariables[] = { "LANTERNA_CHUNK_SIZE", "LANTERNA_MIN_CHUNK_SIZE", "LANTERNA_MAX_CHUNK_SIZE",
    "LANTERNA_TARGET_CHUNK_UPLOAD_DURATION", "LANTERNA_MAX_PARALLEL" };

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order of
// declaration. A slot whose name ends in _data fills the table for the slot without that ending,
// which then runs once per row.
class TestSyncItem : public QObject
{
    Q_OBJECT

private slots:
    // Names such as "SyncFileItemPtr" can be looked up only once they are registered, so this has
    // to happen before metaTypes() runs.
    void initTestCase() { registerSyncFileItemMetaTypes(); }

    // Runs after each test function and each data row, including failed ones, so a row starts
    // without the variables of the row before it.
    void cleanup()
    {
        for (const char *name : optionVariables)
            qunsetenv(name);
    }

    void defaults()
    {
        const SyncFileItem item;
        QCOMPARE(int(item._type), int(ItemTypeSkip));
        QCOMPARE(item._direction, SyncFileItem::None);
        QCOMPARE(item._status, SyncFileItem::NoStatus);
        QCOMPARE(item._instruction, int(TIDEL_INSTRUCTION_NONE));
        // An untouched item counts as one affected item, not as zero.
        QCOMPARE(item._affectedItems, 1);
        QVERIFY(item._remotePerm.isNull());
        QVERIFY(!item._serverHasIgnoredFiles && !item._hasBlacklistEntry && !item._errorMayBeBlacklisted
            && !item._isRestoration);
        QVERIFY(item._file.isEmpty() && item._errorString.isEmpty() && item._etag.isEmpty());
        QVERIFY(!item.isDirectory());
    }

    // The packed members are independent of each other: writing one at its
    // widest value leaves its neighbours alone.
    void packedMembersAreIndependent()
    {
        SyncFileItem item;
        item._status = SyncFileItem::BlacklistedError;
        item._type = ItemTypeVirtualFileDehydration;
        item._isRestoration = true;
        // The first round wrote status, type and restoration flag; the members not yet written
        // must still hold their defaults.
        QCOMPARE(item._direction, SyncFileItem::None);
        QVERIFY(!item._errorMayBeBlacklisted);
        QCOMPARE(item._status, SyncFileItem::BlacklistedError);
        // Now the other way round: writing the direction and a flag must not disturb the wide
        // values stored before.
        item._direction = SyncFileItem::Down;
        item._hasBlacklistEntry = true;
        QCOMPARE(int(item._type), int(ItemTypeVirtualFileDehydration));
        QCOMPARE(item._status, SyncFileItem::BlacklistedError);
        QVERIFY(item._isRestoration);
        QVERIFY(!item._serverHasIgnoredFiles);
    }

    // The slash ranks below every other character, so a directory's content follows the directory
    // directly. By plain character codes "a-b" would come before "a/b", since '-' is 0x2D and '/'
    // is 0x2F; here "a/b" and "a/b/c" come first. Sorting a vector of shared pointers this way
    // works because their operator< compares the items.
    void sortOrder()
    {
        SyncFileItemVector items;
        for (const char *path : { "a-b", "a/b/c", "a0", "A", "a/b", "a" })
            items << SyncFileItemBuilder(QString::fromLatin1(path)).build();
        std::sort(items.begin(), items.end());
        QCOMPARE(destinations(items),
            QStringList({ QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c"),
                QStringLiteral("a-b"), QStringLiteral("a0") }));
    }

    void lessThan_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("firstTarget");
        QTest::addColumn<QString>("second");
        // Both directions are listed because two false values are the only way to express
        // equivalence; a row with two true values would contradict a strict ordering, which
        // std::sort requires.
        QTest::addColumn<bool>("firstIsLess");
        QTest::addColumn<bool>("secondIsLess");
        QTest::newRow("equal") << "a/b" << "" << "a/b" << false << false;
        QTest::newRow("prefix first") << "a" << "" << "a/b" << true << false;
        // The slash wins over the dash although its code is higher, and the 'z' behind it no
        // longer matters.
        QTest::newRow("slash below dash") << "a/z" << "" << "a-b" << true << false;
        // Even U+0001, far below the slash by its code, ranks after it.
        QTest::newRow("slash below control character") << "a/b" << "" << QStringLiteral("a\u0001") << true << false;
        // 'B' is 0x42 and 'a' is 0x61, so the upper-case letter comes first; ignoring case would
        // turn the result round.
        QTest::newRow("case-sensitive") << "B" << "" << "a" << true << false;
        // Code units, not code points: U+FF5E is above a surrogate's first unit.
        QTest::newRow("code units") << QString::fromUtf8("\xF0\x9F\x98\x80") << "" << QStringLiteral("\uFF5E") << true
                                    << false;
        // The first item sorts as "a", its rename target. By its file name "z" it would come after
        // "b".
        QTest::newRow("rename target decides") << "z" << "a" << "b" << true << false;
        // Different files with the same destination are equivalent for the ordering: "x" renamed
        // to "b" against a plain "b".
        QTest::newRow("equal destinations by target") << "x" << "b" << "b" << false << false;
    }
    void lessThan()
    {
        QFETCH(QString, first);
        QFETCH(QString, firstTarget);
        QFETCH(QString, second);
        QFETCH(bool, firstIsLess);
        QFETCH(bool, secondIsLess);
        // Rows without a rename target pass an empty string, and the item is then ordered by its
        // file path.
        const SyncFileItemPtr a = SyncFileItemBuilder(first).renameTarget(firstTarget).build();
        const SyncFileItemPtr b = SyncFileItemBuilder(second).build();
        QCOMPARE(*a < *b, firstIsLess);
        QCOMPARE(*b < *a, secondIsLess);
        // Shared pointers compare their items, never their addresses.
        QCOMPARE(a < b, firstIsLess);
        QCOMPARE(b < a, secondIsLess);
        // Vectors compare element by element, so with one element each the result is again that of
        // the pointers' operator<.
        QCOMPARE(SyncFileItemVector { a } < SyncFileItemVector { b }, firstIsLess);
    }

    // Equality and ordering use different keys: == looks at _originalFile, < at the destination.
    // Two items can therefore be equal and still be ordered one before the other, which
    // metaTypes() shows with variants.
    void equalityComparesOriginalFileOnly()
    {
        SyncFileItem a = fullItem();
        SyncFileItem b;
        // The original path is all the two items have in common, and it is enough to make them
        // equal.
        b._originalFile = a._originalFile;
        QVERIFY(a == b);
        // Only the case of the path changes, which already makes the items unequal.
        b._originalFile = a._originalFile.toUpper();
        QVERIFY(a != b);
        QVERIFY(SyncFileItem() == SyncFileItem());
    }

    // A record stores the type a file has once the pending work is done, so the two transitional
    // types map to their results and the others stay as they are.
    void toRecord_data()
    {
        QTest::addColumn<int>("itemType");
        QTest::addColumn<int>("recordType");
        QTest::newRow("file") << int(ItemTypeFile) << int(ItemTypeFile);
        QTest::newRow("directory") << int(ItemTypeDirectory) << int(ItemTypeDirectory);
        QTest::newRow("symlink") << int(ItemTypeSymlink) << int(ItemTypeSymlink);
        QTest::newRow("placeholder") << int(ItemTypeVirtualFile) << int(ItemTypeVirtualFile);
        // A placeholder marked for download is recorded as the ordinary file it becomes.
        QTest::newRow("to hydrate") << int(ItemTypeVirtualFileDownload) << int(ItemTypeFile);
        // A file marked for dehydration is recorded as the placeholder it becomes.
        QTest::newRow("to dehydrate") << int(ItemTypeVirtualFileDehydration) << int(ItemTypeVirtualFile);
    }
    void toRecord()
    {
        QFETCH(int, itemType);
        QFETCH(int, recordType);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString localFile = dir.filePath(QStringLiteral("renamed.txt"));
        // The file has to exist on disk, because the conversion takes the inode from it.
        QFile file(localFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        struct stat status;
        // Asks the system directly for the inode, so the expected value does not depend on the
        // code under test.
        QCOMPARE(::stat(QFile::encodeName(localFile).constData(), &status), 0);

        // This item brings its own inode, 0xFFFFFFFFFFFFFFF0, so a record that merely copied the
        // member would not match the inode of the file on disk.
        SyncFileItem item = fullItem();
        item._type = ItemType(itemType);
        const SyncJournalFileRecord record = item.toSyncJournalFileRecordWithInode(localFile);
        // The path comes from the item, not from the local path passed in, which lies in the
        // temporary directory and serves for the inode.
        QCOMPARE(record._path, QByteArray("dir/renamed.txt")); // the destination
        QCOMPARE(int(record._type), recordType);
        QCOMPARE(record._inode, quint64(status.st_ino));
        QCOMPARE(record._creationTime, item._creationTime);
        QCOMPARE(record._modtime, item._modtime);
        QCOMPARE(record._etag, item._etag);
        QCOMPARE(record._fileId, item._fileId);
        QCOMPARE(record._fileSize, item._size);
        QCOMPARE(record._remotePerm, item._remotePerm);
        QCOMPARE(record._serverHasIgnoredFiles, true);
        QCOMPARE(record._checksumHeader, item._checksumHeader);
        // Holds for the row "to hydrate" as well: converting an item does not mark its record as
        // being hydrated.
        QCOMPARE(record._hydrating, false);

        // The way back starts from the record alone, so whatever the record does not keep must
        // return as a default.
        const SyncFileItemPtr back = SyncFileItem::fromSyncJournalFileRecord(record);
        // The former rename target is now the file path itself; the rename counts as done.
        QCOMPARE(back->_file, QStringLiteral("dir/renamed.txt"));
        // The transitional type is not restored: an item "to hydrate" returns as ItemTypeFile.
        QCOMPARE(int(back->_type), recordType);
        QCOMPARE(back->_inode, record._inode);
        QCOMPARE(back->_size, item._size);
        QCOMPARE(back->_remotePerm, item._remotePerm);
        QCOMPARE(bool(back->_serverHasIgnoredFiles), true);
        QCOMPARE(back->_checksumHeader, item._checksumHeader);
        QCOMPARE(back->_etag, item._etag);
        QCOMPARE(back->_fileId, item._fileId);
        QCOMPARE(back->_modtime, item._modtime);
        QCOMPARE(back->_creationTime, item._creationTime);
        // Only the record's data comes across.
        QVERIFY(back->_renameTarget.isEmpty());
        QVERIFY(back->_originalFile.isEmpty());
        QCOMPARE(back->_instruction, int(TIDEL_INSTRUCTION_NONE));
        QCOMPARE(back->_direction, SyncFileItem::None);
        // The source item had a previous size of 42, which the record does not carry.
        QCOMPARE(back->_previousSize, 0);
    }

    // When the local file cannot be queried, the conversion warns and keeps the inode the item
    // already had, and it still yields a usable record rather than an empty one.
    void toRecordOfMissingFileKeepsInode()
    {
        SyncFileItem item;
        item._file = QStringLiteral("gone.txt");
        item._inode = 4711;
        // Has to be announced before the conversion. It also works as a check, since the test
        // fails if the warning never appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Failed to query the 'inode' for file")));
        const SyncJournalFileRecord record =
            item.toSyncJournalFileRecordWithInode(QStringLiteral("/nonexistent/gone.txt"));
        QCOMPARE(record._inode, quint64(4711));
        // There is no rename target here, so the record's path is the file path.
        QCOMPARE(record._path, QByteArray("gone.txt"));
    }

    void streamRoundTrip()
    {
        const SyncFileItem original = fullItem();
        QByteArray data;
        {
            // The inner scope ends the writer before its bytes are read.
            QDataStream out(&data, QIODevice::WriteOnly);
            out << original;
        }
        SyncFileItem copy;
        QDataStream in(data);
        in >> copy;
        QCOMPARE(in.status(), QDataStream::Ok);
        // Reading must consume exactly what was written. Leftover bytes would mean that the two
        // stream operators disagree on the members, and whatever follows an item in a longer
        // stream would then be misread.
        QVERIFY(in.atEnd());
        compareEveryMember(copy, original);
    }

    // A variant holding an item streams, compares and orders through the
    // registered operations.
    void metaTypes()
    {
        // These are the short names without the namespace; they resolve only because they were
        // registered under that spelling.
        for (const char *name : { "SyncFileItem", "SyncFileItemPtr", "SyncFileItem::Status", "SyncFileStatus",
                 "SyncFileItemVector", "SyncFileItem::Direction" })
            QVERIFY2(QMetaType::fromName(name).isValid(), name);
        // Registering the short name leaves the type's own, qualified name in place.
        QCOMPARE(QMetaType::fromType<SyncFileItem>().name(), "LNT::SyncFileItem");
        // The short name is an alias of the same meta-type, not a second type.
        QCOMPARE(QMetaType::fromName("SyncFileItemPtr"), QMetaType::fromType<SyncFileItemPtr>());

        // A variant is streamed together with its type name, so reading it back needs both the
        // registration and the item's stream operators.
        const QVariant variant = QVariant::fromValue(fullItem());
        QByteArray data;
        {
            QDataStream out(&data, QIODevice::WriteOnly);
            out << variant;
        }
        QVariant back;
        QDataStream in(data);
        in >> back;
        QCOMPARE(in.status(), QDataStream::Ok);
        compareEveryMember(back.value<SyncFileItem>(), fullItem());

        // The meta-type asks equality first, and equality looks at the
        // original path alone.
        SyncFileItem directoryChild = *SyncFileItemBuilder(QStringLiteral("a/b")).build();
        SyncFileItem sibling = *SyncFileItemBuilder(QStringLiteral("a-b")).build();
        // Neither item has an original path yet, so they count as equal and the ordering of "a/b"
        // and "a-b" is never asked.
        QCOMPARE(QVariant::compare(QVariant::fromValue(directoryChild), QVariant::fromValue(sibling)),
            QPartialOrdering::Equivalent);
        // Different original paths make the equality fail, and only then does operator< decide:
        // "a/b" goes before "a-b" by the rule for slashes.
        directoryChild._originalFile = directoryChild._file;
        sibling._originalFile = sibling._file;
        QCOMPARE(QVariant::compare(QVariant::fromValue(directoryChild), QVariant::fromValue(sibling)),
            QPartialOrdering::Less);
        // Shared pointers in variants are ordered by their items too, here "b" after "a".
        QCOMPARE(QVariant::compare(QVariant::fromValue(SyncFileItemBuilder(QStringLiteral("b")).build()),
                     QVariant::fromValue(SyncFileItemBuilder(QStringLiteral("a")).build())),
            QPartialOrdering::Greater);
    }

    // Options: environment overrides, then the chunk-size checks, as the
    // command-line program applies them.
    void optionsFromEnvironment_data()
    {
        QTest::addColumn<QStringList>("variables"); // name=value pairs
        QTest::addColumn<qint64>("initial");
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<QStringList>("warnedAbout"); // variables that must be reported as ignored
        // The values expected when no variable changes them. Each row writes these names for what
        // it leaves alone, so only its literals differ from the defaults.
        const qint64 initial = 10000000;
        const qint64 minimum = 1000000;
        const qint64 maximum = 100000000;
        const qint64 duration = 60000;
        // As the last column it means only that no warning is demanded; an additional warning
        // would not fail the row.
        const QStringList none;
        const QStringList chunkSize { QStringLiteral("LANTERNA_CHUNK_SIZE") };
        QTest::newRow("defaults") << none << initial << minimum << maximum << duration << 6 << none;
        // 500000 lies below the default minimum of 1000000. The requested chunk size wins and the
        // minimum is lowered to it, instead of the chunk being raised.
        QTest::newRow("small chunk lowers minimum")
            << QStringList { "LANTERNA_CHUNK_SIZE=500000" } << 500000LL << 500000LL << maximum << duration << 6 << none;
        // The mirror case: 200000000 exceeds the default maximum of 100000000, so the maximum is
        // raised to it.
        QTest::newRow("large chunk raises maximum") << QStringList { "LANTERNA_CHUNK_SIZE=200000000" } << 200000000LL
                                                    << minimum << 200000000LL << duration << 6 << none;
        // Unlike a zero or malformed value, an empty one expects no warning.
        QTest::newRow("empty is unset")
            << QStringList { "LANTERNA_CHUNK_SIZE=" } << initial << minimum << maximum << duration << 6 << none;
        QTest::newRow("malformed chunk keeps default")
            << QStringList { "LANTERNA_CHUNK_SIZE=abc" } << initial << minimum << maximum << duration << 6 << chunkSize;
        QTest::newRow("zero chunk keeps default")
            << QStringList { "LANTERNA_CHUNK_SIZE=0" } << initial << minimum << maximum << duration << 6 << chunkSize;
        // 4294967296 is 2^32, one more than 32 bits can hold. It is refused with a warning,
        // neither wrapped to 0 nor capped.
        QTest::newRow("chunk above 32 bits keeps default") << QStringList { "LANTERNA_CHUNK_SIZE=4294967296" }
                                                           << initial << minimum << maximum << duration << 6
                                                           << chunkSize;
        // Each refused variable is reported on its own, so this row expects two warnings.
        QTest::newRow("zero bounds keep defaults")
            << QStringList { "LANTERNA_MIN_CHUNK_SIZE=0", "LANTERNA_MAX_CHUNK_SIZE=0" } << initial << minimum
            << maximum << duration << 6 << QStringList { "LANTERNA_MIN_CHUNK_SIZE", "LANTERNA_MAX_CHUNK_SIZE" };
        // 4294967295 is the largest value accepted. The initial size of 10000000 already lies
        // between the new bounds, so the later check changes nothing.
        QTest::newRow("bounds")
            << QStringList { "LANTERNA_MIN_CHUNK_SIZE=2000000", "LANTERNA_MAX_CHUNK_SIZE=4294967295" } << initial
            << 2000000LL << 4294967295LL << duration << 6 << none;
        // Zero is a valid duration, unlike a zero chunk size, and so it is taken over without a
        // warning.
        QTest::newRow("zero duration switches adaptation off")
            << QStringList { "LANTERNA_TARGET_CHUNK_UPLOAD_DURATION=0" } << initial << minimum << maximum << 0LL << 6
            << none;
        // A negative number is refused for the duration just as text is, and the default stays.
        QTest::newRow("malformed duration keeps default")
            << QStringList { "LANTERNA_TARGET_CHUNK_UPLOAD_DURATION=-1" } << initial << minimum << maximum << duration
            << 6 << QStringList { "LANTERNA_TARGET_CHUNK_UPLOAD_DURATION" };
        // The number is read with its C-style prefix: 0x10 gives 16.
        QTest::newRow("hexadecimal parallel")
            << QStringList { "LANTERNA_MAX_PARALLEL=0x10" } << initial << minimum << maximum << duration << 16 << none;
        // A leading zero means octal, so 010 gives 8 and not 10.
        QTest::newRow("octal parallel")
            << QStringList { "LANTERNA_MAX_PARALLEL=010" } << initial << minimum << maximum << duration << 8 << none;
        // Job counts below one fall back to the default of 6, and unlike for the chunk sizes the
        // row demands no warning.
        QTest::newRow("negative parallel")
            << QStringList { "LANTERNA_MAX_PARALLEL=-3" } << initial << minimum << maximum << duration << 6 << none;
        QTest::newRow("zero parallel")
            << QStringList { "LANTERNA_MAX_PARALLEL=0" } << initial << minimum << maximum << duration << 6 << none;
        QTest::newRow("malformed parallel")
            << QStringList { "LANTERNA_MAX_PARALLEL=abc" } << initial << minimum << maximum << duration << 6 << none;
    }
    void optionsFromEnvironment()
    {
        QFETCH(QStringList, variables);
        QFETCH(qint64, initial);
        QFETCH(qint64, minimum);
        QFETCH(qint64, maximum);
        QFETCH(qint64, duration);
        QFETCH(int, parallel);
        QFETCH(QStringList, warnedAbout);
        // Must come before the options are filled. Each announced message has to appear or the row
        // fails; the blank at the end of the pattern marks where the variable name stops.
        for (const QString &name : warnedAbout)
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(QStringLiteral("Ignoring ") + name + QLatin1Char(' ')));
        for (const QString &variable : variables) {
            // Splits at the first equals sign. In "LANTERNA_CHUNK_SIZE=500000" it is at index 19,
            // so the name is the first 19 characters and the value starts at 20. With nothing
            // after the sign the value is empty.
            const qsizetype equals = variable.indexOf(QLatin1Char('='));
            qputenv(variable.left(equals).toLatin1().constData(), variable.mid(equals + 1).toLatin1());
        }
        // A new record per row, so that what a row does not set is really the default.
        SyncOptions options;
        options.fillFromEnvironmentVariables();
        // Needs the values from the environment first, since it moves the bounds to fit the chunk
        // size read there.
        options.verifyChunkSizes();
        QCOMPARE(options._initialChunkSize, initial);
        QCOMPARE(options._minChunkSize, minimum);
        QCOMPARE(options._maxChunkSize, maximum);
        QCOMPARE(options._targetChunkUploadDuration, duration);
        QCOMPARE(options._parallelNetworkJobs, parallel);
        // These three settings have no variable among the ones used here and must keep their
        // defaults in each row.
        QCOMPARE(options._newBigFolderSizeLimit, -1);
        QVERIFY(options._moveFilesToTrash);
        QVERIFY(!options._deltaSyncEnabled);
    }

    // Nothing is cached: a later call sees a changed variable.
    void optionsReadEnvironmentOnEveryCall()
    {
        SyncOptions options;
        qputenv("LANTERNA_MAX_PARALLEL", "3");
        options.fillFromEnvironmentVariables();
        QCOMPARE(options._parallelNetworkJobs, 3);
        // Uses the same record again, so the second call must also replace a value set by the
        // first.
        qputenv("LANTERNA_MAX_PARALLEL", "9");
        options.fillFromEnvironmentVariables();
        QCOMPARE(options._parallelNetworkJobs, 9);
    }

    // Copies of the options share one Vfs, which lives exactly as long as the last record holding
    // it. The test drops the holders one after another and watches the object.
    void optionsShareOneVfs()
    {
        // Does not own the object and turns null when it is destroyed, so it shows the end of its
        // life without prolonging it.
        QPointer<Vfs> vfs;
        {
            // Held on the heap so that the first owner can be destroyed while its copies live on.
            auto options = std::make_unique<SyncOptions>();
            QVERIFY(options->_vfs);
            QCOMPARE(options->_vfs->mode(), Vfs::Off);
            vfs = options->_vfs.data();
            SyncOptions copy = *options;
            QCOMPARE(copy._vfs.data(), vfs.data());
            SyncOptions assigned;
            QVERIFY(assigned._vfs.data() != vfs.data()); // each default record makes its own
            assigned = copy;
            // The creator goes first, then the copy is overwritten; from there on only the
            // assigned record holds the object.
            options.reset();
            copy = SyncOptions();
            QVERIFY(vfs); // the assigned record still holds it
            QCOMPARE(assigned._vfs.data(), vfs.data());
        }
        // The last holder is gone with the scope, and the object must be destroyed at once: no
        // event loop runs in between, so a deferred deletion would still be pending here.
        QVERIFY(!vfs);
    }
};

// Needs only a QCoreApplication and therefore no display. The moc output is included below because
// the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestSyncItem)
#include "testsyncitem.moc"
