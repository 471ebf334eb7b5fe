/*
 * Checks the two jobs that list a single directory: one sends a PROPFIND to a test server, the
 * other reads a local folder on the global thread pool. The helpers listRemotely and listLocally
 * start a job, record its signals in order in a plain struct and return once it has ended, so that
 * most test slots merely compare values. Scripted server answers come from multistatus and go onto
 * a router shared by the slots, which init clears before each row. Two Vfs subclasses let local
 * tests change an entry's type or hold a listing midway. Run as root, the unreadable-directory
 * case starts this same program again.
 */
#include "account.h"
#include "davnamespaces.h"
#include "davserver.h"
#include "discoverysingledirectoryjob.h"
#include "discoverysinglelocaldirectoryjob.h"
#include "locallistingset.h"
#include "networkfixture.h"
#include "remotetree.h"
#include "syncfileitem.h"
#include "testserver.h"
#include "tidel_vio_local.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace LNT;
using namespace LNT::Test;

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
    // Receives the entry with its type already set and overwrites that type; false leaves the
    // entry as it came. In localEntriesAreTyped this turns the empty file online.nimbra into an
    // ItemTypeVirtualFileDownload entry.
    bool statTypeVirtualFile(tidel_file_stat_t *stat, void *, const QString &) override
    {
        if (!stat->name.endsWith(".nimbra"))
            return false;
        stat->type = ItemTypeVirtualFileDownload;
        return true;
    }
};

/// A Vfs whose type refinement waits at a gate, so that a test can act while
/// a listing is inside it; it notes the thread it is destroyed on.
class GatedVfs : public VfsOff
{
public:
    // Held by shared_ptr from both the test and the Vfs. Both semaphores start without permits: a
    // listing adds one to entered as it arrives and then blocks on open, so the test must release
    // one permit for each entry it wants to let through.
    struct Gate
    {
        QSemaphore entered;
        QSemaphore open;
        std::atomic<bool> destroyed { false };
        std::atomic<QThread *> destroyedOn { nullptr };
    };

    explicit GatedVfs(std::shared_ptr<Gate> gate)
        : VfsOff(nullptr)
        , _gate(std::move(gate))
    {
    }
    ~GatedVfs() override
    {
        _gate->destroyedOn = QThread::currentThread();
        _gate->destroyed = true;
    }
    bool statTypeVirtualFile(tidel_file_stat_t *, void *, const QString &) override
    {
        const std::shared_ptr<Gate> gate = _gate; // the gate outlives this object
        // The arrival has to be announced before the wait. The other way round, the test would
        // wait for a sign that the closed gate holds back, and neither side could go on.
        gate->entered.release();
        gate->open.acquire();
        return false;
    }

private:
    std::shared_ptr<Gate> _gate;
};

/// Everything one local listing reported, in order, as seen on the test's thread.
struct LocalListing
{
    QStringList events; // "item", "childIgnored", "finished", "fatal", "nonFatal"
    QList<LocalInfo> entries;
    QList<SyncFileItemPtr> items;
    QString errorText;
    // Starts true and is cleared by the first signal handled on another thread, so a single stray
    // delivery is enough to fail the check.
    bool deliveredOnTestThread = true;
    bool jobDeleted = false;

    int finalSignals() const
    {
        return int(events.count(QStringLiteral("finished")) + events.count(QStringLiteral("fatal"))
            + events.count(QStringLiteral("nonFatal")));
    }
    // Points into entries, so the result is valid only while this struct lives and its list is
    // unchanged. An absent name gives nullptr, which also serves to show that something was left
    // out, as with the fifo.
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
    // Declared after result and therefore destroyed before it: the connections are cut while the
    // struct their lambdas write to still exists.
    QObject receiver;
    auto job = new DiscoverySingleLocalDirectoryJob(localRoot, relativePath, vfs);
    QThread *testThread = QThread::currentThread();
    // Records the order of the signals and the thread they arrive on. The lambdas below copy this
    // closure, but it holds result by reference, so the copies write to the same list.
    auto note = [&result, testThread](const QString &event) {
        result.events << event;
        if (QThread::currentThread() != testThread)
            result.deliveredOnTestThread = false;
    };
    // The receiver belongs to the test's thread while the job runs on a pool thread, so the
    // automatic connection queues the call until events are processed below. That is why result
    // needs no lock.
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
    // Kept apart from the two error signals so that a directory closed to the user cannot pass for
    // one that is missing or failed to open.
    QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finishedUnreadable, &receiver,
        [&, note](const QString &text) {
            note(QStringLiteral("unreadable"));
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
    // A QPointer turns null when its object is destroyed, so it can be asked about the job
    // afterwards without touching freed memory.
    QPointer<DiscoverySingleLocalDirectoryJob> guard(job);
    QThreadPool::globalInstance()->start(job, 0);
    // Once the pool is idle the job no longer reads through the Vfs, which is what allows callers
    // to keep theirs on the stack.
    QThreadPool::globalInstance()->waitForDone();
    // Everything was emitted; deliver what is queued for this thread.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    result.jobDeleted = guard.isNull();
    return result;
}

// Replaces existing content and counts a short write as a failure. The file is closed on return,
// so a listing started next sees the full size, 5 for "hello".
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
        // Uses the stored bytes as they were given to open. The directory must still exist here,
        // so the object has to be declared after the QTemporaryDir that holds the files.
        for (const QByteArray &path : std::as_const(_paths))
            ::unlink(path.constData());
    }
    bool create(const QString &directory, const QByteArray &name)
    {
        // Only the directory goes through Qt's encoding; the name is appended byte for byte.
        // Passed through a QString, a byte such as 0xff would be replaced and the file would get a
        // different, valid name.
        const QByteArray path = QFile::encodeName(directory) + '/' + name;
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
        // Remembered only after open succeeded, so the destructor does not try to remove files
        // that were not opened here.
        _paths << path;
        return true;
    }

private:
    QList<QByteArray> _paths;
};

/// Keeps the warnings of the listing's category for assertions, and the
/// rest going where it went.
class DiscoveryWarnings
{
public:
    DiscoveryWarnings()
    {
        // Set before the handler is installed, because from that moment on a message may arrive
        // and handle finds its object through this pointer.
        _current = this;
        _previous = qInstallMessageHandler(&DiscoveryWarnings::handle);
    }
    ~DiscoveryWarnings()
    {
        // The reverse of the constructor: the old handler is put back first, then the pointer is
        // cleared, so that later messages no longer come through this object.
        qInstallMessageHandler(_previous);
        _current = nullptr;
    }
    QStringList messages;

private:
    // Static because Qt takes a plain function pointer without user data. The object is reached
    // through _current, which means one instance can be active at a time.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Both tests must hold for a message to be kept: a debug line of the same category, or a
        // warning of another one, is passed on to the previous handler.
        if (_current && type == QtWarningMsg && qstrcmp(context.category, "sync.discoveryphase") == 0) {
            _current->messages << message;
            return;
        }
        if (_current && _current->_previous)
            _current->_previous(type, context, message);
    }
    static inline DiscoveryWarnings *_current = nullptr;
    QtMessageHandler _previous = nullptr;
};

/// Everything one server listing reported, in order.
struct RemoteListing
{
    QStringList events; // "permissions", "etag", "finished"
    bool succeeded = false;
    QList<RemoteInfo> entries;
    // Starts at -1 because 0 is a code that tests expect from failed listings; a listing that
    // reported no error stays distinguishable from one that failed with code 0.
    int errorCode = -1;
    QString errorMessage;
    RemotePermissions directoryPermissions;
    QString etag;
    QByteArray dataFingerprint;
    QStringList warnings;
    bool jobDeleted = false;

    const RemoteInfo *entry(const QString &name) const
    {
        for (const auto &info : entries) {
            if (info.name == name)
                return &info;
        }
        return nullptr;
    }
    // Keeps the order in which the job reported the entries, and duplicates too, so comparing
    // against a list checks order and count as well as the names.
    QStringList names() const
    {
        QStringList result;
        for (const auto &info : entries)
            result << info.name;
        return result;
    }
};

/// Runs one listing to its end, as the directory job does, and lets the job
/// delete itself. `beforeEnd` runs once the request has reached the server.
RemoteListing listRemotely(TestServer &server, const AccountPtr &account, const QString &path, bool isRootPath,
    const std::function<void(DiscoverySingleDirectoryJob *)> &beforeEnd = {})
{
    RemoteListing result;
    // Installed before the job is made, so that warnings from its construction onwards are
    // collected. Being a local, it puts the old handler back on every way out of the function.
    DiscoveryWarnings warnings;
    auto job = new DiscoverySingleDirectoryJob(account, path);
    job->setIsRootPath(isRootPath);
    // With the job itself as context, the connections end when the job is deleted. Until then the
    // lambdas write to result in this stack frame, so the job must not outlive the call.
    QObject::connect(job, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, job,
        [&result](RemotePermissions permissions) {
            result.events << QStringLiteral("permissions");
            result.directoryPermissions = permissions;
        });
    QObject::connect(job, &DiscoverySingleDirectoryJob::etag, job, [&result](const QString &etag) {
        result.events << QStringLiteral("etag");
        result.etag = etag;
    });
    QObject::connect(job, &DiscoverySingleDirectoryJob::finished, job,
        [&result, job](const HttpResult<QList<RemoteInfo>> &listing) {
            result.events << QStringLiteral("finished");
            result.succeeded = bool(listing);
            if (listing) {
                result.entries = *listing;
            } else {
                // The message and code are copied out here, since the listing is only a reference
                // to the signal's argument.
                result.errorCode = listing.error().code;
                result.errorMessage = listing.error().message;
            }
            // Asked for inside the handler, while the job surely exists: it deletes itself after
            // this signal, and a later call would reach a dead object.
            result.dataFingerprint = job->dataFingerprint();
        });
    QPointer<DiscoverySingleDirectoryJob> guard(job);
    // The server keeps requests of earlier listings, so the wait below counts from here: with 3
    // already recorded it waits for the fourth.
    const int requestsBefore = int(server.requests().size());
    job->start();
    if (beforeEnd) {
        server.waitForRequests(requestsBefore + 1);
        beforeEnd(job);
    }
    // Spins the event loop until the final signal is the last one noted, for at most 15 seconds.
    // On a timeout an extra event is added, so that comparing the event list fails with a text
    // that says why.
    const bool ended = QTest::qWaitFor(
        [&result] { return !result.events.isEmpty() && result.events.last() == QLatin1String("finished"); }, 15000);
    if (!ended)
        result.events << QStringLiteral("never finished");
    // Deletion needs the event loop too, hence a second wait rather than a direct check. The
    // result stays false if the job is still there after 5 seconds.
    result.jobDeleted = QTest::qWaitFor([&guard] { return guard.isNull(); }, 5000);
    // A second final signal would arrive here.
    QCoreApplication::processEvents();
    // Does nothing if the job has deleted itself. One that is still alive would keep lambdas that
    // refer to result, which is about to go out of scope.
    delete guard.data();
    result.warnings = warnings.messages;
    return result;
}

/// A 207 multistatus answer with one response per (href, properties) pair,
/// each property in a 200 propstat.
HttpResponse multistatus(const QList<QPair<QByteArray, QByteArray>> &responses)
{
    // The three prefixes are declared on the root element, so the fragments passed in may use d:,
    // lt: and vs: without declaring them.
    QByteArray body = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:lt=\"" + familyNamespaceUri
        + "\" xmlns:vs=\"" + siblingNamespaceUri + "\">\n";
    for (const auto &response : responses) {
        // Both halves of a pair are inserted as they are, without escaping: callers must pass an
        // href and properties that are valid XML already. Empty properties give an empty prop
        // element, an entry about which the server states nothing.
        body += "<d:response><d:href>" + response.first + "</d:href><d:propstat><d:prop>" + response.second
            + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
    }
    body += "</d:multistatus>\n";
    HttpResponse answer;
    answer.status = 207;
    answer.setHeader("Content-Type", "application/xml; charset=utf-8");
    answer.body = body;
    return answer;
}

QByteArray dav(const QByteArray &name, const QByteArray &value)
{
    return "<d:" + name + ">" + value + "</d:" + name + ">";
}
QByteArray family(const QByteArray &name, const QByteArray &value)
{
    return "<lt:" + name + ">" + value + "</lt:" + name + ">";
}
// Marks a response as a directory; an entry without it, or with an empty resourcetype, is expected
// to be listed as a file.
const QByteArray collection = dav("resourcetype", "<d:collection/>");

/// The listed directory "A" below the WebDAV root, as the server names it.
const QByteArray listedHref = "/remote.php/webdav/A";

// Turns a field into text so that a single string column can hold the expected value of numbers,
// flags and byte arrays alike.
QString describe(const RemoteInfo &info, const QString &field)
{
    if (field == QLatin1String("size"))
        return QString::number(info.size);
    if (field == QLatin1String("isDirectory"))
        return info.isDirectory ? QStringLiteral("true") : QStringLiteral("false");
    if (field == QLatin1String("creationTime"))
        return QString::number(info.creationTime);
    if (field == QLatin1String("modtime"))
        return QString::number(info.modtime);
    if (field == QLatin1String("etag"))
        return QString::fromUtf8(info.etag);
    if (field == QLatin1String("fileId"))
        return QString::fromUtf8(info.fileId);
    if (field == QLatin1String("checksumHeader"))
        return QString::fromUtf8(info.checksumHeader);
    if (field == QLatin1String("permissions")) // "null" for none
        return info.remotePerm.isNull() ? QStringLiteral("null") : QString::fromUtf8(info.remotePerm.toDbValue());
    if (field == QLatin1String("directDownloadUrl"))
        return info.directDownloadUrl;
    if (field == QLatin1String("directDownloadCookies"))
        return info.directDownloadCookies;
    // A mistyped field name in a row yields this text, which no expected value equals, so the row
    // fails instead of passing unnoticed.
    return QStringLiteral("unknown field ") + field;
}

/// The property lines of a PROPFIND body as "prefix:name", in order.
QStringList askedProperties(const QByteArray &body)
{
    QStringList result;
    // Matches self-closing elements written with a space before the slash, so "<d:getetag />"
    // gives "d:getetag", while wrapping elements such as "<d:prop>" are passed over. The hyphen in
    // the second group is needed for names like share-types.
    static const QRegularExpression line(QStringLiteral("<(\\w+):([\\w-]+) />"));
    auto matches = line.globalMatch(QString::fromUtf8(body));
    while (matches.hasNext()) {
        const auto match = matches.next();
        result << match.captured(1) + QLatin1Char(':') + match.captured(2);
    }
    return result;
}

// Names the environment variable through which unreadableDirectory hands its child process the
// path of the locked folder. A value that is not empty is also how the process knows that it is
// the child.
const char unreadableDirectoryVariable[] = "LANTERNA_TEST_UNREADABLE_DIRECTORY";

} // namespace

// The slots share one server and one account. A slot that needs another server version makes an
// account of its own, so that its version does not leak into the slots that run after it.
class TestDiscoveryListings : public QObject
{
    Q_OBJECT

private slots:
    // ---- Server listing ----

    void initTestCase()
    {
        QVERIFY(_server.start());
        _account = makeAccount(_server);
        // Version 10.0.0 is the lowest one for which remoteRequest expects share types to be asked
        // for, so the shared account takes that path.
        _account->setServerVersion(QStringLiteral("10.0.0"));
    }

    void init()
    {
        // Runs before each data row, so a route or fault left by one row cannot answer the next.
        // Recorded requests are a separate matter: slots that count them call clearRequests
        // themselves.
        _server.router().clear();
        _server.faults().clear();
    }

    // One scripted listing of a directory with external storage; each row
    // checks one fact of one entry.
    void remoteEntries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("warning"); // a warning the listing must have logged
        const QString none;
        // A missing length has to stay distinct from an empty file, hence -1. A length that is
        // present but negative or not a number is expected as 0, as the rows for negative and
        // garbage show.
        QTest::newRow("no length") << "nolength" << "size" << "-1" << none;
        // Larger than 32 bits can hold, so a size narrowed on the way would show here.
        QTest::newRow("length") << "sized" << "size" << "5000000000" << none;
        // The server sends a length of 123 for this collection; for a directory it must be
        // ignored.
        QTest::newRow("directory size") << "dir" << "size" << "0" << none;
        QTest::newRow("directory") << "dir" << "isDirectory" << "true" << none;
        QTest::newRow("file") << "sized" << "isDirectory" << "false" << none;
        QTest::newRow("negative length") << "negative" << "size" << "0" << none;
        QTest::newRow("malformed length") << "garbage" << "size" << "0" << none;
        QTest::newRow("ctime") << "sized" << "creationTime" << "1600000000" << none;
        // The value sent is 4294967296, which is 2 to the power of 32 and one more than an
        // unsigned 32-bit number can hold. It must come out as 0, the value for no creation time,
        // not as a truncated number.
        QTest::newRow("ctime beyond 32 bits") << "bigctime" << "creationTime" << "0" << none;
        // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT in seconds since 1970.
        QTest::newRow("modification time") << "sized" << "modtime" << "784111777" << none;
        // The server sends "abc-gzip" in quotes; both the quotes and the suffix for a compressed
        // answer must go, or the same content would seem to have a new etag.
        QTest::newRow("etag normalised") << "sized" << "etag" << "abc" << none;
        QTest::newRow("file id") << "sized" << "fileId" << "00000042inst" << none;
        QTest::newRow("download url") << "sized" << "directDownloadUrl" << "https://dl.example/x" << none;
        QTest::newRow("download cookies") << "sized" << "directDownloadCookies" << "c=1" << none;
        QTest::newRow("no permissions") << "nolength" << "permissions" << "null" << none;
        // The server sends WD and one share type; the S is added by the client. In this entry the
        // share types stand before the permissions, so the addition must not depend on which
        // property is read first.
        QTest::newRow("share types") << "shared" << "permissions" << "WDS" << none;
        QTest::newRow("empty share types") << "emptyshare" << "permissions" << "W" << none;
        // Without permissions there is nothing to add the S to: they must stay null and a warning
        // must be logged, instead of a set holding nothing but S.
        QTest::newRow("share types without permissions")
            << "sharednoperm" << "permissions" << "null" << "Server returned a share type, but no permissions?";
        // The server sends WM and the listed directory carries M as well, so the child is inside a
        // mount and not the mount's top. The upper-case M must then become the lower-case m.
        QTest::newRow("mounted below mounted") << "mount" << "permissions" << "Wm" << none;
        // Three checksums are offered as "MD5:def SHA1:abc Adler32:1". The expected one is neither
        // first nor last, so picking by position would fail.
        QTest::newRow("best checksum") << "summed" << "checksumHeader" << "SHA1:abc" << none;
        // The z comes from a zsync property whose value is "true"; the next row sends "false" and
        // expects plain W. As with shares, the property precedes the permissions here.
        QTest::newRow("zsync") << "delta" << "permissions" << "Wz" << none;
        QTest::newRow("zsync not true") << "nodelta" << "permissions" << "W" << none;
        QTest::newRow("zsync without permissions")
            << "deltanoperm" << "permissions" << "null" << "Server returned no permissions";
    }
    void remoteEntries()
    {
        QFETCH(QString, name);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        QFETCH(QString, warning);
        // The first row that runs makes the one request, and later rows read the stored result.
        // The route needs setting only once for that reason, although init clears the router
        // before each row. The warnings are stored along with it, so a row run alone also finds
        // its own.
        if (!_scriptedListing) {
            const QByteArray child = listedHref + '/';
            _server.router().on("PROPFIND", QString::fromUtf8(listedHref),
                multistatus({
                    { child, collection + family("permissions", "WDNVCKM") + dav("getetag", "\"dir-etag\"") },
                    { child + "nolength", dav("resourcetype", "") },
                    { child + "sized",
                        dav("getcontentlength", "5000000000") + "<vs:ctime>1600000000</vs:ctime>"
                            + dav("getlastmodified", "Sun, 06 Nov 1994 08:49:37 GMT")
                            + dav("getetag", "\"abc-gzip\"") + family("id", "00000042inst")
                            + family("downloadURL", "https://dl.example/x") + family("dDC", "c=1") },
                    { child + "dir/", collection + dav("getcontentlength", "123") },
                    { child + "negative", dav("getcontentlength", "-5") },
                    { child + "garbage", dav("getcontentlength", "abc") },
                    { child + "bigctime", "<vs:ctime>4294967296</vs:ctime>" },
                    { child + "shared",
                        family("share-types", "<lt:share-type>0</lt:share-type>") + family("permissions", "WD") },
                    { child + "emptyshare", family("permissions", "W") + family("share-types", "") },
                    { child + "sharednoperm", family("share-types", "<lt:share-type>0</lt:share-type>") },
                    { child + "mount", family("permissions", "WM") },
                    { child + "summed",
                        family("checksums", "<lt:checksum>MD5:def SHA1:abc Adler32:1</lt:checksum>") },
                    { child + "delta", family("zsync", "true") + family("permissions", "W") },
                    { child + "nodelta", family("zsync", "false") + family("permissions", "W") },
                    { child + "deltanoperm", family("zsync", "true") },
                }));
            _scriptedListing = listRemotely(_server, _account, QStringLiteral("A"), false);
        }
        const RemoteListing &listing = *_scriptedListing;
        QVERIFY2(listing.succeeded, qPrintable(listing.errorMessage));
        // Fifteen responses were scripted; the first is the directory itself and must not count as
        // an entry.
        QCOMPARE(listing.entries.size(), 14);
        const RemoteInfo *info = listing.entry(name);
        QVERIFY2(info, qPrintable(listing.names().join(QLatin1Char(','))));
        QCOMPARE(describe(*info, field), expected);
        if (!warning.isEmpty())
            QVERIFY2(listing.warnings.contains(warning), qPrintable(listing.warnings.join(QLatin1Char('\n'))));
    }

    void remoteDirectoryItself()
    {
        // The etag is sent in its weak form, W/"dir-etag", and must be reported as dir-etag. The
        // child has an etag of its own, which must not take the place of the directory's.
        _server.router().on("PROPFIND", QStringLiteral("/remote.php/webdav/A"),
            multistatus({ { listedHref + '/',
                              collection + family("permissions", "WDNVCKM") + dav("getetag", "W/\"dir-etag\"") },
                { listedHref + "/x", dav("getetag", "\"x-etag\"") } }));
        const RemoteListing listing = listRemotely(_server, _account, QStringLiteral("A"), false);
        // Comparing the whole list fixes the order and shows that each signal came once: whoever
        // handles finished can rely on having the permissions and the etag.
        QCOMPARE(listing.events,
            QStringList({ QStringLiteral("permissions"), QStringLiteral("etag"), QStringLiteral("finished") }));
        // The directory's own permissions keep their upper-case M; the change to the lower-case m
        // concerns entries below it.
        QCOMPARE(listing.directoryPermissions.toDbValue(), QByteArray("WDNVCKM"));
        QCOMPARE(listing.etag, QStringLiteral("dir-etag"));
        QCOMPARE(listing.names(), QStringList { QStringLiteral("x") });
        QVERIFY(listing.jobDeleted);
    }

    // What the request asks for: the data fingerprint only for the root, share
    // types only from server 10.0.0 on.
    void remoteRequest_data()
    {
        QTest::addColumn<bool>("isRootPath");
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QByteArray>("fingerprintProperty"); // empty: not sent by the server
        QTest::addColumn<QByteArray>("expectedFingerprint");
        QTest::addColumn<QStringList>("askedFor");
        const QStringList common { "d:resourcetype", "d:getlastmodified", "vs:ctime", "d:getcontentlength",
            "d:getetag", "lt:id", "lt:downloadURL", "lt:permissions" };
        // An element that is present but empty must be told apart from one the server left out:
        // the first gives "[empty]", the second, two rows further on, an empty byte array.
        QTest::newRow("root, empty fingerprint") << true << "10.0.0" << family("data-fingerprint", "")
                                                 << QByteArray("[empty]")
                                                 << common + QStringList { "lt:data-fingerprint", "lt:share-types" };
        QTest::newRow("root, fingerprint") << true << "10.0.0" << family("data-fingerprint", "fp-1")
                                           << QByteArray("fp-1")
                                           << common + QStringList { "lt:data-fingerprint", "lt:share-types" };
        QTest::newRow("root without fingerprint") << true << "10.0.0" << QByteArray() << QByteArray()
                                                  << common + QStringList { "lt:data-fingerprint", "lt:share-types" };
        QTest::newRow("sub-directory") << false << "10.1.0" << QByteArray() << QByteArray()
                                       << common + QStringList { "lt:share-types" };
        // Below 10.0.0 the share types must be missing from the request, while the fingerprint is
        // still asked for since this is the root.
        QTest::newRow("older server") << true << "9.1.3" << family("data-fingerprint", "fp-2") << QByteArray("fp-2")
                                      << common + QStringList { "lt:data-fingerprint" };
    }
    void remoteRequest()
    {
        QFETCH(bool, isRootPath);
        QFETCH(QString, serverVersion);
        QFETCH(QByteArray, fingerprintProperty);
        QFETCH(QByteArray, expectedFingerprint);
        QFETCH(QStringList, askedFor);
        // A separate account, because the version differs from row to row and must not change the
        // shared one.
        const AccountPtr account = makeAccount(_server);
        account->setServerVersion(serverVersion);
        // The root is an empty path whose request URL ends in "/", while a sub-directory is asked
        // for without one. The route and the hrefs below follow this difference; with the wrong
        // form the router would have no answer for the request.
        const QString path = isRootPath ? QString() : QStringLiteral("A");
        const QByteArray href = isRootPath ? QByteArray("/remote.php/webdav") : listedHref;
        _server.router().on("PROPFIND", QString::fromUtf8(href) + (isRootPath ? QStringLiteral("/") : QString()),
            multistatus({ { href + '/', collection + fingerprintProperty }, { href + "/f", QByteArray() } }));
        // Must come before the listing, since the count below covers what was recorded from here
        // on.
        _server.clearRequests();
        const RemoteListing listing = listRemotely(_server, account, path, isRootPath);
        QVERIFY2(listing.succeeded, qPrintable(listing.errorMessage));
        QCOMPARE(listing.names(), QStringList { QStringLiteral("f") });
        QCOMPARE(listing.dataFingerprint, expectedFingerprint);
        QCOMPARE(_server.requests().size(), 1);
        const HttpRequest request = _server.requests().first();
        QCOMPARE(request.verb, QByteArray("PROPFIND"));
        QCOMPARE(request.header("Depth"), QByteArray("1"));
        // Compares the order as well as the names, so a new property in the request has to be
        // entered at the same place in the expected list.
        QCOMPARE(askedProperties(request.body), askedFor);
    }

    // The code tells the failures apart: the HTTP status for a refused, mistyped or unreadable
    // answer, 0 for one that was read well but lacks the directory's own entry. In the row with
    // broken XML the column is the length of the body: 30 characters for the opening tag and 12
    // for "<d:response>" make 42.
    void remoteFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedCode");
        QTest::addColumn<QString>("expectedMessage"); // empty: the reply's own text
        const QString notXml = QStringLiteral("Server error: PROPFIND reply is not XML formatted!");
        const QByteArray xml = "application/xml; charset=utf-8";
        const QByteArray noResponses = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"></d:multistatus>";
        QTest::newRow("not found") << 404 << QByteArray("text/plain") << QByteArray("gone") << 404 << QString();
        QTest::newRow("server error") << 500 << QByteArray("text/plain") << QByteArray("oops") << 500 << QString();
        QTest::newRow("html") << 200 << QByteArray("text/html") << QByteArray("<html><body>Login</body></html>") << 200
                              << notXml;
        // Plain WebDAV servers spell the content type of a good listing otherwise;
        // only the family's spelling counts as a listing.
        const QByteArray goodListing = multistatus({ { listedHref + '/', QByteArray() }, { listedHref + "/f", QByteArray() } }).body;
        QTest::newRow("text/xml") << 207 << QByteArray("text/xml") << goodListing << 207 << notXml;
        QTest::newRow("no space before charset") << 207 << QByteArray("application/xml;charset=utf-8") << goodListing << 207 << notXml;
        // Well-formed and rightly typed, yet not a listing: even an empty directory must be
        // answered with its own entry. Taken for success, this would look like a folder whose
        // content is gone.
        QTest::newRow("no entries") << 207 << xml << noResponses << 0 << notXml;
        QTest::newRow("no entry for the directory")
            << 207 << xml << multistatus({ { listedHref + "/a", QByteArray() } }).body << 0 << notXml;
        // A 207 whose body cannot be read as a listing says what is wrong with it.
        QTest::newRow("broken XML") << 207 << xml << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << 207
                                    << QStringLiteral("The server's listing is not well-formed XML (line 1, column 42): "
                                                      "Premature end of document.");
        QTest::newRow("no multistatus") << 207 << xml << QByteArray("<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"/>")
                                        << 207 << QStringLiteral("The server's listing holds no WebDAV multistatus element");
        QTest::newRow("entry outside the folder")
            << 207 << xml << multistatus({ { "/elsewhere/x", QByteArray() } }).body << 207
            << QStringLiteral("The server's listing names an entry outside the folder: /elsewhere/x");
    }
    void remoteFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedCode);
        QFETCH(QString, expectedMessage);
        HttpResponse answer = HttpResponse::withStatus(status, body);
        answer.setHeader("Content-Type", contentType);
        // The answer is queued rather than routed, so the rows do not depend on the request's
        // path.
        _server.enqueueResponse(answer);
        const RemoteListing listing = listRemotely(_server, _account, QStringLiteral("A"), false);
        QCOMPARE(listing.events, QStringList { QStringLiteral("finished") }); // no etag on failure
        QVERIFY(!listing.succeeded);
        QCOMPARE(listing.errorCode, expectedCode);
        // For a plain HTTP error the text comes from the reply and is not fixed here; it merely
        // must not be empty.
        if (expectedMessage.isEmpty())
            QVERIFY(!listing.errorMessage.isEmpty());
        else
            QCOMPARE(listing.errorMessage, expectedMessage);
        QVERIFY(listing.jobDeleted);
    }

    // A file where a folder is to be listed is said to be one: taken for a folder it
    // would look empty, and everything below its name would go up. The server names
    // it without the "/" the listing of a sync root is asked for with.
    void listedPathIsAFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("requestPath");
        QTest::addColumn<QByteArray>("properties");
        QTest::addColumn<QString>("expectedMessage"); // empty: listed as an empty folder

        const QByteArray file = dav("resourcetype", QByteArray()) + dav("getetag", "\"e\"");
        // Both ways of asking, "A" and "/A/", must lead to the same message with the path written
        // as "/A".
        QTest::newRow("a folder below the root") << "A" << listedHref << file << "\"/A\" is a file on the server, not a folder";
        QTest::newRow("the sync root") << "/A/" << listedHref + '/' << file << "\"/A\" is a file on the server, not a folder";
        // Without a resource type nothing says it is no folder.
        QTest::newRow("no resource type") << "/A/" << listedHref + '/' << dav("getetag", "\"e\"") << QString();
    }
    void listedPathIsAFile()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, requestPath);
        QFETCH(QByteArray, properties);
        QFETCH(QString, expectedMessage);
        // The request path and the href differ in the sync root rows: "/A/" is asked for and the
        // answer names the entry without the slash. It must still be recognised as the listed path
        // itself.
        _server.router().on("PROPFIND", QString::fromUtf8(requestPath), multistatus({ { listedHref, properties } }));
        _server.clearRequests();
        // A trailing slash marks the rows that stand for a sync root, so the flag is derived from
        // the path instead of having a column.
        const RemoteListing listing = listRemotely(_server, _account, path, path.endsWith(QLatin1Char('/')));
        // One request, and to the expected path: the answer must be judged as it is, without
        // asking again in another form.
        QCOMPARE(_server.requests().size(), 1);
        QCOMPARE(_server.requests().constFirst().path(), QString::fromUtf8(requestPath));
        QCOMPARE(listing.events.last(), QStringLiteral("finished"));
        if (expectedMessage.isEmpty()) {
            QVERIFY2(listing.succeeded, qPrintable(listing.errorMessage));
            // The single response was the directory's own, so nothing is left to list.
            QVERIFY(listing.entries.isEmpty());
            return;
        }
        QVERIFY(!listing.succeeded);
        QCOMPARE(listing.errorCode, 0);
        QCOMPARE(listing.errorMessage, expectedMessage);
        QVERIFY(listing.jobDeleted);
    }

    void remoteAbort()
    {
        // The server takes the request and stays silent, so the listing cannot end by itself
        // before it is aborted.
        _server.faults().add(Fault::noAnswer());
        // listRemotely runs this once the request has been recorded by the server, so the abort
        // hits a request under way and not one still to be sent.
        const RemoteListing listing = listRemotely(_server, _account, QStringLiteral("A"), false,
            [](DiscoverySingleDirectoryJob *job) { job->abort(); });
        QCOMPARE(listing.events, QStringList { QStringLiteral("finished") });
        QVERIFY(!listing.succeeded);
        // No HTTP status was received, so the code is 0. Being the last but one check, it also
        // shows that the failure was reported through finished, as the field starts at -1.
        QCOMPARE(listing.errorCode, 0);
        QVERIFY(listing.jobDeleted);
    }

    // The directory's own entry is found by its href wherever it stands, and
    // gives the directory's permissions and etag; the other entries all count.
    void selfEntryAnywhere_data()
    {
        QTest::addColumn<int>("selfPosition");
        QTest::newRow("first") << 0;
        QTest::newRow("between") << 1;
        QTest::newRow("last") << 2;
    }
    void selfEntryAnywhere()
    {
        QFETCH(int, selfPosition);
        // Neither of these is the directory itself. The first sends WM, which must be changed
        // whether the directory's entry comes before or after it.
        QList<QPair<QByteArray, QByteArray>> responses {
            { listedHref + "/child", family("permissions", "WM") + dav("getetag", "\"child-etag\"") },
            { listedHref + "/other/", collection + dav("getetag", "\"other-etag\"") },
        };
        // Position 0 puts the directory's entry in front, 1 between the two and 2 at the end; the
        // expected order of the children is the same in all three cases.
        responses.insert(selfPosition,
            { listedHref + '/', collection + family("permissions", "WDM") + dav("getetag", "\"self-etag\"") });
        _server.router().on("PROPFIND", QString::fromUtf8(listedHref), multistatus(responses));
        const RemoteListing listing = listRemotely(_server, _account, QStringLiteral("A"), false);
        QVERIFY2(listing.succeeded, qPrintable(listing.errorMessage));
        QCOMPARE(listing.names(), QStringList({ QStringLiteral("child"), QStringLiteral("other") }));
        QCOMPARE(listing.etag, QStringLiteral("self-etag"));
        // The child sends permissions too, so a count of 1 shows that the signal is tied to the
        // directory's entry and not to the first permissions met.
        QCOMPARE(listing.events.count(QStringLiteral("permissions")), 1);
        QCOMPARE(listing.directoryPermissions.toDbValue(), QByteArray("WDM"));
        // The directory is external storage whatever the order.
        QCOMPARE(listing.entry(QStringLiteral("child"))->remotePerm.toDbValue(), QByteArray("Wm"));
        QVERIFY(listing.entry(QStringLiteral("other"))->isDirectory);
    }

    // A real tree served the family's way, with the directory's own entry
    // first or last.
    void remoteTreeListing_data()
    {
        QTest::addColumn<bool>("selfLast");
        QTest::newRow("self first") << false;
        QTest::newRow("self last") << true;
    }
    void remoteTreeListing()
    {
        QFETCH(bool, selfLast);
        QTemporaryDir storage;
        QVERIFY(storage.isValid());
        // The storage folder, the tree and the server are declared in the order in which they
        // depend on one another, so that they are destroyed in the reverse order.
        RemoteTree tree(storage.path());
        QVERIFY(tree.addFolder(QStringLiteral("A")));
        QVERIFY(tree.setPermissions(QStringLiteral("A"), "WDNVCKRM"));
        QVERIFY(tree.addFile(QStringLiteral("A/file.txt"), "hello", 1700000000));
        QVERIFY(tree.setChecksums(QStringLiteral("A/file.txt"), "MD5:bb SHA1:aa"));
        QVERIFY(tree.setShareTypes(QStringLiteral("A/file.txt"), { 0 }));
        QVERIFY(tree.setDeltaMetadata(QStringLiteral("A/file.txt"), true));
        QVERIFY(tree.addFolder(QStringLiteral("A/sub")));
        QVERIFY(tree.setPermissions(QStringLiteral("A/sub"), "WDNVCKM"));
        // Lies two levels below the listed folder. The size check further down shows that a
        // listing covers direct children alone.
        QVERIFY(tree.addFile(QStringLiteral("A/sub/deeper.txt"), "not listed"));
        TestServer http;
        // From here to the end of the slot this name hides the helper function dav.
        DavServer dav(&http, &tree);
        dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        dav.setSelfEntryPosition(selfLast ? DavServer::SelfEntryPosition::Last : DavServer::SelfEntryPosition::First);
        QVERIFY(http.start());
        const AccountPtr account = makeAccount(http);
        account->setServerVersion(QStringLiteral("10.11.0"));

        const RemoteListing listing = listRemotely(http, account, QStringLiteral("A"), false);
        QVERIFY2(listing.succeeded, qPrintable(listing.errorMessage));
        // The etag is read from the tree instead of being written out, because the test did not
        // choose it.
        QCOMPARE(listing.etag, QString::fromUtf8(tree.find(QStringLiteral("A"))->etag));
        QCOMPARE(listing.directoryPermissions.toDbValue(), QByteArray("WDNVCKRM"));
        QCOMPARE(listing.entries.size(), 2);

        const RemoteInfo *file = listing.entry(QStringLiteral("file.txt"));
        QVERIFY(file);
        const RemoteTree::Entry *fileEntry = tree.find(QStringLiteral("A/file.txt"));
        // The length of "hello" in bytes.
        QCOMPARE(file->size, 5);
        QCOMPARE(file->modtime, 1700000000);
        QCOMPARE(file->etag, fileEntry->etag);
        QCOMPARE(file->fileId, tree.textId(*fileEntry));
        QCOMPARE(file->checksumHeader, QByteArray("SHA1:aa"));
        // The S stems from the share type and the z from the delta metadata set above. There is no
        // m although the folder has M, since the file itself was not given an M that could be
        // changed.
        QCOMPARE(file->remotePerm.toDbValue(), QByteArray("WDNVRSz"));
        QVERIFY(!file->isDirectory);

        const RemoteInfo *sub = listing.entry(QStringLiteral("sub"));
        QVERIFY(sub);
        QVERIFY(sub->isDirectory);
        QCOMPARE(sub->size, 0);
        // This folder was given WDNVCKM below a folder that has M as well, so its last letter is
        // changed to m.
        QCOMPARE(sub->remotePerm.toDbValue(), QByteArray("WDNVCKm"));
    }

    // The root's listing URL ends in "/": its entries are children all the same.
    void rootEntriesAreChildren()
    {
        // The directory's own entry stands between the two children and differs from the listing
        // URL in nothing, while both children must lose the leading path and b also its trailing
        // slash.
        _server.router().on("PROPFIND", QStringLiteral("/remote.php/webdav/"),
            multistatus({ { "/remote.php/webdav/a", QByteArray() }, { "/remote.php/webdav/", collection },
                { "/remote.php/webdav/b/", collection } }));
        const RemoteListing listing = listRemotely(_server, _account, QString(), true);
        QVERIFY2(listing.succeeded, qPrintable(listing.errorMessage));
        QCOMPARE(listing.names(), QStringList({ QStringLiteral("a"), QStringLiteral("b") }));
    }

    // A name chosen by the server that is not one plain segment directly below
    // the listed directory is skipped, with a warning naming it.
    void unusableNamesAreSkipped()
    {
        // Several of these look harmless until decoded: %2E%2E becomes "..", a%2Fb becomes a name
        // with a slash, x%00y one with a null character. AB/x starts with the same characters as
        // the listed path but is no child of it. Used as local names, they could lead out of the
        // folder or to another entry.
        const QList<QByteArray> hostile { listedHref + "/..", listedHref + "/.", listedHref + "/%2E%2E/",
            listedHref + "/a%2Fb", listedHref + "/x%00y", listedHref + "B/x", listedHref + "/sub/x", listedHref + "//" };
        QList<QPair<QByteArray, QByteArray>> responses { { listedHref + '/', collection } };
        for (const QByteArray &href : hostile)
            responses.append({ href, dav("getcontentlength", "1") });
        // Two good names follow the bad ones, so skipping an entry must not end the listing. The
        // second is percent-encoded UTF-8 and must arrive as "café", which shows that encoding
        // alone is no reason to skip.
        responses.append({ listedHref + "/ok", dav("getcontentlength", "1") });
        responses.append({ listedHref + "/caf%C3%A9", dav("getcontentlength", "1") });
        _server.router().on("PROPFIND", QString::fromUtf8(listedHref), multistatus(responses));
        const RemoteListing listing = listRemotely(_server, _account, QStringLiteral("A"), false);
        QVERIFY2(listing.succeeded, qPrintable(listing.errorMessage));
        QCOMPARE(listing.names(), QStringList({ QStringLiteral("ok"), QString::fromUtf8("caf\xc3\xa9") }));
        // One warning for each skipped name, and none for the directory's own entry or the two
        // good ones.
        QCOMPARE(listing.warnings.size(), hostile.size());
        const QString warnings = listing.warnings.join(QLatin1Char('\n'));
        QVERIFY2(listing.warnings.filter(QStringLiteral("AB/x")).size() == 1, qPrintable(warnings));
        QVERIFY2(listing.warnings.filter(QStringLiteral("A/sub/x")).size() == 1, qPrintable(warnings));
    }

    // ---- Local listing ----

    void localEntriesAreTyped()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("sub/dir")));
        const QString directory = root.filePath(QStringLiteral("sub"));
        QVERIFY(writeFile(directory + QStringLiteral("/file.txt"), "hello"));
        // The target is relative and exists, so a reader that followed the link would report a
        // file here and not a symbolic link.
        QVERIFY(QFile::link(QStringLiteral("file.txt"), directory + QStringLiteral("/link")));
        // Stands for the kinds of entry that cannot be synced. Five entries are made in this
        // folder, and four are expected back.
        QVERIFY(::mkfifo(QFile::encodeName(directory + QStringLiteral("/fifo")).constData(), 0644) == 0);
        QVERIFY(writeFile(directory + QStringLiteral("/online.nimbra"), ""));

        PlaceholderVfs vfs;
        // The root is passed with a trailing slash and the relative path without one, as the two
        // are joined to form the listed path.
        const LocalListing listing = listLocally(root.path() + QLatin1Char('/'), QStringLiteral("sub"), &vfs);
        QCOMPARE(listing.events, QStringList { QStringLiteral("finished") });
        QVERIFY(listing.deliveredOnTestThread);
        QVERIFY(listing.jobDeleted);
        QCOMPARE(listing.entries.size(), 4); // the fifo is left out without a trace
        QVERIFY(!listing.entry(QStringLiteral("fifo")));

        const LocalInfo *file = listing.entry(QStringLiteral("file.txt"));
        QVERIFY(file);
        struct stat status;
        // Takes the inode and the time from the system itself, so the expected values do not
        // depend on the code under test.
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
        // The flag has to follow the type that the Vfs put in, not the one first read from disk.
        QVERIFY(placeholder->isVirtualFile);
    }

    // A run that ends lets go of its Vfs, which its listings read through
    // without owning it: ending the set takes back the listings still queued
    // (they never run, emit nothing and are deleted) and waits for the one
    // reading. The pool's single thread is the reading listing's.
    void endingListingsWaitsAndTakesBack()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(writeFile(root.filePath(QStringLiteral("a.txt")), "a"));
        QThreadPool *pool = QThreadPool::globalInstance();
        const int threadCount = pool->maxThreadCount();
        // With one thread the order is fixed: the first listing occupies it at the gate and the
        // other two stay queued. The guard below gives the pool its former size back even if a
        // check fails, since later slots use the same global pool.
        pool->setMaxThreadCount(1);
        const auto restoreThreads = qScopeGuard([pool, threadCount] { pool->setMaxThreadCount(threadCount); });

        auto gate = std::make_shared<GatedVfs::Gate>();
        // Declared before the set and the guards, so it is destroyed after the thread that ends
        // the listings has been joined.
        GatedVfs vfs(gate);
        QObject receiver;
        std::atomic<int> finalSignals { 0 };
        auto listings = std::make_shared<LocalListingSet>();
        QList<QPointer<DiscoverySingleLocalDirectoryJob>> jobs;
        for (int index = 0; index < 3; ++index) {
            auto job = new DiscoverySingleLocalDirectoryJob(root.path() + QLatin1Char('/'), QString(), &vfs);
            // A direct connection counts on the emitting thread, without the event loop, so the
            // total is already right when endAll returns. The counter is atomic because that
            // thread is not the test's.
            QObject::connect(job, &DiscoverySingleLocalDirectoryJob::finished, &receiver,
                [&finalSignals] { ++finalSignals; }, Qt::DirectConnection);
            jobs << job;
            listings->start(job);
        }
        // The first listing is inside the Vfs; the others wait for the thread.
        QVERIFY(gate->entered.tryAcquire(1, 60000));

        QSemaphore ended;
        // endAll blocks while a listing is reading, so it runs on a thread of its own; called from
        // here, it would wait for a gate that this thread has yet to open.
        std::thread ending([&] {
            listings->endAll();
            ended.release();
        });
        // A failed check returns from the slot early. Without this guard the listing would stay at
        // the gate and the std::thread would be destroyed while joinable, which terminates the
        // program. Three permits cover all three listings, and opening comes before joining, as
        // the join would otherwise not end.
        const auto joinEnding = qScopeGuard([&] {
            gate->open.release(3);
            ending.join();
        });
        // The listing reading cannot have returned: it waits at the gate.
        QVERIFY2(!ended.tryAcquire(1, 500), "the listings ended while one was reading through the Vfs");
        // One permit, for the listing that is already inside. The remaining checks then show that
        // no other one came through.
        gate->open.release();
        QVERIFY(ended.tryAcquire(1, 60000));
        QVERIFY(listings->isIdle());
        // The listing that was reading still reports its result, while those taken back stay
        // silent.
        QCOMPARE(finalSignals.load(), 1);
        // Taken back from the pool unrun, and deleted.
        QVERIFY(!jobs.at(1));
        QVERIFY(!jobs.at(2));
        // The one arrival was consumed above, so a count of 0 means that neither of the other
        // listings got as far as the Vfs.
        QCOMPARE(gate->entered.available(), 0);

        // A set that has ended runs nothing more.
        QPointer<DiscoverySingleLocalDirectoryJob> late(
            new DiscoverySingleLocalDirectoryJob(root.path() + QLatin1Char('/'), QString(), &vfs));
        // The set takes charge of a job even when it will not run it: the pointer must be null
        // right after the call, so the caller has nothing to delete.
        listings->start(late);
        QVERIFY(!late);
        // Waits first, so that a listing that had been started after all would have reported by
        // the time the count is checked again.
        pool->waitForDone();
        QCOMPARE(finalSignals.load(), 1);
    }

    // An empty folder ends as a normal success with no entries. This is the result that the
    // failure cases further down must not be mistaken for.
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
        // The byte 0xff cannot start a UTF-8 sequence, so it is shown as one replacement character
        // in the reported path.
        const QString replaced = QStringLiteral("bad") + QChar(QChar::ReplacementCharacter) + QStringLiteral(".txt");
        QTest::newRow("root") << QString() << replaced;
        // This row and the next expect the same item path: the separator must be added when the
        // relative path lacks it and not doubled when it is there.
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
        // Comes after root so that its destructor removes the files first; otherwise the temporary
        // folder would still hold names that Qt cannot remove.
        RawNames rawNames;
        QVERIFY(rawNames.create(directory, "bad\xff.txt"));
        QVERIFY(rawNames.create(directory, "caf\xc3\xa9")); // valid UTF-8
        QVERIFY(rawNames.create(directory, "cut\xc3")); // a sequence cut short

        VfsOff vfs(nullptr);
        const LocalListing listing = listLocally(root.path() + QLatin1Char('/'), relativePath, &vfs);
        // Two bad names give an item and a childIgnored signal each, and the end of the listing
        // makes the fifth event.
        QCOMPARE(listing.events.size(), 5);
        QCOMPARE(listing.events.last(), QStringLiteral("finished"));
        QCOMPARE(listing.events.count(QStringLiteral("childIgnored")), 2);
        QCOMPARE(listing.events.count(QStringLiteral("item")), 2);
        // The name with valid UTF-8 beyond ASCII is listed as usual, so the check must look at the
        // encoding and not for unusual bytes.
        QCOMPARE(listing.entries.size(), 1);
        QCOMPARE(listing.entries.first().name, QString::fromUtf8("caf\xc3\xa9"));

        QStringList paths;
        for (const SyncFileItemPtr &item : listing.items) {
            paths << item->_file;
            QCOMPARE(item->_instruction, int(TIDEL_INSTRUCTION_IGNORE));
            QCOMPARE(item->_status, SyncFileItem::FileIgnored);
            QCOMPARE(item->_errorString, QStringLiteral("The file name is not valid UTF-8, which the server needs. Please rename the file."));
            QCOMPARE(int(item->_type), int(ItemTypeSkip));
        }
        // Only the path of the first bad name is compared, and the order of the two items is left
        // open, as a directory may be read in any order.
        QVERIFY2(paths.contains(itemPath), qPrintable(paths.join(QLatin1Char('|'))));
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("message"); // %1: the listed path without a trailing "/"
        // A directory that does not exist is a fatal error, whereas a path that runs into a file
        // is not: both rows below expect the milder signal.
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
        // The message must show the path without the trailing slash, so "gone/" is expected as
        // "gone".
        if (listed.endsWith(QLatin1Char('/')))
            listed.chop(1);
        QCOMPARE(listing.errorText, message.arg(listed));
        QVERIFY(listing.jobDeleted);
    }

    void unreadableDirectory_data()
    {
        QTest::addColumn<int>("permissions");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing allowed") << 0 << QStringLiteral("Directory not accessible on client, permission denied");
        // As "chmod -R 644" leaves a folder: its names can be read, its entries not examined.
        QTest::newRow("readable, not searchable")
            << int(QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther)
            << QStringLiteral("Directory not accessible on client, its entries cannot be examined: permission denied");
    }

    // A directory the user may not read, or whose entries cannot be examined,
    // is unreadable: never an empty listing, which would make its content look
    // removed. Root reads every directory, so as root the case runs again in a
    // child process without privileges.
    void unreadableDirectory()
    {
        QFETCH(int, permissions);
        QFETCH(QString, message);
        // Checked before anything is created: the child must use the folder its parent has
        // prepared and not make one of its own.
        const QByteArray given = qgetenv(unreadableDirectoryVariable);
        if (!given.isEmpty()) { // the child
            // Guards against the child still being root, which could read the folder and would
            // make the case meaningless.
            QVERIFY(::geteuid() != 0);
            expectUnreadable(QString::fromLocal8Bit(given), message);
            return;
        }

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString locked = root.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkdir(locked));
        // Something must be inside, or the folder could truly be listed as empty and the case
        // would prove nothing.
        QVERIFY(writeFile(locked + QStringLiteral("/inside"), "x"));
        // Done after the file was written, because the new permissions would keep the owner from
        // creating it.
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions(permissions)));
        const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        // Runs before root is destroyed, whichever way the slot is left. Without the owner's
        // access the temporary folder could not remove the file inside.
        auto restore = qScopeGuard([&] { QFile::setPermissions(locked, ownerOnly); });

        if (::geteuid() != 0) {
            expectUnreadable(locked, message);
            return;
        }
        // The child may pass through the temporary folder, but not read it.
        QVERIFY(QFile::setPermissions(root.path(), ownerOnly | QFileDevice::ExeGroup | QFileDevice::ExeOther));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Set in a copy of the environment, so this process does not take itself for the child in
        // the next row.
        environment.insert(QString::fromLatin1(unreadableDirectoryVariable), locked);
        child.setProcessEnvironment(environment);
        // Merges the error output into what is read below, so that the failure message shows
        // everything the child wrote.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Drops the user, the group and the supplementary groups, since any of them could still
        // grant access. The last argument limits the child to this one slot and the current data
        // row, so it repeats just the case at hand.
        child.start(QStringLiteral("setpriv"),
            { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                QStringLiteral("unreadableDirectory:") + QString::fromUtf8(QTest::currentDataTag()) });
        QVERIFY2(child.waitForStarted(), "setpriv (util-linux) is needed to run this case without privileges");
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        // Both parts are needed: a crash may leave an exit code that says nothing about the test.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            qPrintable(QStringLiteral("the unprivileged child failed (it must be able to run %1):\n%2")
                           .arg(QCoreApplication::applicationFilePath(), QString::fromLocal8Bit(output))));
        // An exit code of 0 would also be given by a run in which the case was skipped. The line
        // with the row's name shows that it ran and passed.
        QVERIFY2(output.contains(QByteArray("PASS   : TestDiscoveryListings::unreadableDirectory(") + QTest::currentDataTag() + ")"),
            output.constData());
    }

private:
    TestServer _server;
    AccountPtr _account;
    // Filled by the first row of remoteEntries that runs and read by the rest; an optional,
    // because an empty listing could not be told from one not yet made.
    std::optional<RemoteListing> _scriptedListing;

    // A failed check returns from this helper only, not from the slot that called it. Both callers
    // return right afterwards, so nothing goes on as if the check had passed.
    void expectUnreadable(const QString &locked, const QString &message)
    {
        QFileInfo lockedInfo(locked);
        VfsOff vfs(nullptr);
        // Splits the path into the root and relative part that a listing expects: "/tmp/x/locked"
        // becomes "/tmp/x/" and "locked".
        const LocalListing listing =
            listLocally(lockedInfo.absolutePath() + QLatin1Char('/'), lockedInfo.fileName(), &vfs);
        // The one signal must be the unreadable one; a finished signal, even with no entries,
        // fails here.
        QCOMPARE(listing.events, QStringList { QStringLiteral("unreadable") });
        QCOMPARE(listing.errorText, message);
    }
};

// Provides a QCoreApplication, whose event loop the queued signals and the server need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestDiscoveryListings)
#include "testdiscoverylistings.moc"
