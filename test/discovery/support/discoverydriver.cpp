/*
 * Runs one sync discovery at a time against a throwaway setup and collects what it reports. The
 * constructor builds a temporary directory, a test server exposing a folder as WebDAV, an account
 * and a journal; the helpers then shape the local tree and the journal to create the starting
 * state. A run builds a new discovery phase from these and the driver's option fields, spins the
 * event loop until it ends, and returns signals, log lines and final values in one result. Journal
 * and local tree carry over from one run to the next.
 */
#include "discoverydriver.h"

#include "account.h"
#include "davserver.h"
#include "discoveryphase.h"
#include "dummycredentials.h"
#include "excludedfiles.h"
#include "filesystem.h"
#include "processdirectoryjob.h"
#include "remotetree.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "tidel_vio_local.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QRegularExpression>
#include <QTest>

namespace LNT {
namespace Test {

namespace {

    // The message handler is process-wide; discovery logs from pool threads too.
    QMutex logMutex;
    // Both pointers are shared by the handler and LogCapture, and logMutex guards the list while
    // lines are appended.
    QStringList *capturedLog = nullptr;
    QtMessageHandler previousHandler = nullptr;

    void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            // The inner scope drops the lock before the message is forwarded, so the previous
            // handler runs without the mutex held.
            QMutexLocker lock(&logMutex);
            if (capturedLog && context.category && qstrcmp(context.category, "sync.discovery") == 0)
                capturedLog->append(message);
        }
        if (previousHandler)
            previousHandler(type, context, message);
    }

    /// Captures the discovery log while it lives.
    class LogCapture
    {
    public:
        // Only one capture may live at a time: a nested one would store captureMessage as its own
        // previous handler, which would then call itself without end.
        explicit LogCapture(QStringList *target)
        {
            QMutexLocker lock(&logMutex);
            capturedLog = target;
            previousHandler = qInstallMessageHandler(captureMessage);
        }
        ~LogCapture()
        {
            // Clearing the target under the lock means a pool thread either finishes its append
            // first or finds a null target. The target list must outlive this object.
            QMutexLocker lock(&logMutex);
            qInstallMessageHandler(previousHandler);
            previousHandler = nullptr;
            capturedLog = nullptr;
        }
    };

} // namespace

// Searches from the end, so the latest report wins: with items a, b, a the third is returned. The
// pointer is null when no item has that name.
SyncFileItemPtr DiscoveryResult::item(const QString &file) const
{
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        if ((*it)->_file == file)
            return *it;
    }
    return {};
}

QStringList DiscoveryResult::files() const
{
    QStringList result;
    for (const auto &item : items)
        result << item->_file;
    return result;
}

// Recovers the visited paths from the captured log, in log order and with duplicates kept. A line
// starting "Processing a/b | valid: " yields "a/b"; other lines are skipped.
QStringList DiscoveryResult::processedPaths() const
{
    static const QRegularExpression processing(QStringLiteral("^Processing (.*) \\| valid: "));
    QStringList result;
    for (const QString &line : discoveryLog) {
        const QRegularExpressionMatch match = processing.match(line);
        if (match.hasMatch())
            result << match.captured(1);
    }
    return result;
}

// An early return leaves before _valid is assigned from opening the journal, and run() turns an
// invalid driver into a fatal error.
DiscoveryDriver::DiscoveryDriver()
{
    registerSyncFileItemMetaTypes();
    if (!_directory.isValid())
        return;
    const QString root = _directory.path();
    if (!QDir(root).mkpath(QStringLiteral("local")) || !QDir(root).mkpath(QStringLiteral("remote")))
        return;
    // The trailing slash lets localPath() simply append, so relative paths must not rely on a
    // separator being added.
    _localFolder = root + QStringLiteral("/local/");

    _server = std::make_unique<TestServer>();
    _tree = std::make_unique<RemoteTree>(root + QStringLiteral("/remote"));
    _dav = std::make_unique<DavServer>(_server.get(), _tree.get());
    _dav->setAuthentication(DavServer::Authentication::None);
    if (!_server->start())
        return;

    _account = Account::create();
    _account->setUrl(_server->url(QStringLiteral("/")));
    _account->setDavPath(QStringLiteral("/") + DavServer::webDavRoot());
    _account->setCredentials(new DummyCredentials);

    // Outside the sync folder, so that its files are no entries of the tree.
    _journal = std::make_unique<SyncJournalDb>(root + QStringLiteral("/journal.db"));
    _excludes = std::make_unique<ExcludedFiles>();
    _valid = _journal->open();
}

DiscoveryDriver::~DiscoveryDriver()
{
    // The journal is null when setup stopped before creating it.
    if (_journal)
        _journal->close();
}

QString DiscoveryDriver::localPath(const QString &relativePath) const
{
    return _localFolder + relativePath;
}

// Creates missing parent folders and replaces existing content. A modificationTime of 0 means the
// time is left as the write set it.
bool DiscoveryDriver::writeLocalFile(const QString &path, const QByteArray &content, qint64 modificationTime)
{
    const QString fullPath = localPath(path);
    if (!QDir().mkpath(QFileInfo(fullPath).absolutePath()))
        return false;
    QFile file(fullPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    // Closing flushes buffered data first; a later flush would overwrite the modification time set
    // below.
    file.close();
    return modificationTime == 0 || FileSystem::setModTime(fullPath, time_t(modificationTime));
}

bool DiscoveryDriver::makeLocalFolder(const QString &path)
{
    return QDir().mkpath(localPath(path));
}

bool DiscoveryDriver::makeLocalSymlink(const QString &path, const QString &target)
{
    const QString fullPath = localPath(path);
    return QDir().mkpath(QFileInfo(fullPath).absolutePath()) && QFile::link(target, fullPath);
}

// Makes the journal describe the entry as it is on disk now, as if it had been synced. The entry
// must already exist, otherwise nothing is recorded, and the journal must have been created by the
// constructor.
bool DiscoveryDriver::recordLocalEntry(const QString &path, const QByteArray &etag, const QByteArray &fileId)
{
    tidel_file_stat_t stat;
    if (tidel_vio_local_stat(localPath(path).toUtf8().constData(), &stat) != 0)
        return false;
    SyncJournalFileRecord record;
    record._path = path.toUtf8();
    record._inode = stat.inode;
    record._creationTime = stat.creationTime;
    record._modtime = stat.modtime;
    record._type = stat.type;
    record._etag = etag;
    record._fileId = fileId;
    // Folders are recorded with size 0, whatever the file system reports for them.
    record._fileSize = stat.type == ItemTypeDirectory ? 0 : stat.size;
    record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("WDNVCKR"));
    return _journal->setFileRecord(record);
}

// Blocks the caller for up to the timeout while events are processed. A timeout adds no error of
// its own, so callers have to check finished as well as fatalErrors.
DiscoveryResult DiscoveryDriver::run(int timeoutMilliseconds)
{
    DiscoveryResult result;
    if (!_valid) {
        result.fatalErrors << QStringLiteral("The discovery driver could not be set up");
        return result;
    }
    // Lives until the function returns, so messages logged while the pool drains at the end are
    // captured too.
    LogCapture capture(&result.discoveryLog);

    bool ok = false;
    const QStringList blackList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        result.fatalErrors << QStringLiteral("Unable to read the blacklist from the local database");
        return result;
    }

    auto phase = std::make_unique<DiscoveryPhase>();
    DiscoveryPhase::Settings settings;
    settings._account = _account;
    settings._excludes = _excludes.get();
    settings._journal = _journal.get();
    // Both folder settings end in exactly the slash they need: "/Photos" becomes "/Photos/", while
    // "/" stays as it is.
    settings._localFolder = _localFolder.endsWith(QLatin1Char('/')) ? _localFolder : _localFolder + QLatin1Char('/');
    settings._remoteFolder = remoteFolder.endsWith(QLatin1Char('/')) ? remoteFolder : remoteFolder + QLatin1Char('/');
    settings._syncOptions = options;
    // Without a callback, every path is discovered locally.
    settings._shouldDiscoverLocally = shouldDiscoverLocally ? shouldDiscoverLocally : [](const QString &) { return true; };
    settings._selectiveSyncBlackList = blackList;
    settings._selectiveSyncWhiteList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
    if (!ok) {
        result.fatalErrors << QStringLiteral("Unable to read from the sync journal.");
        return result;
    }
    if (!invalidFilenamePattern.isEmpty())
        settings._invalidFilenamePattern = QRegularExpression(invalidFilenamePattern);
    settings._serverBlacklistedFiles = serverBlacklistedFiles;
    settings._skipHiddenFiles = skipHiddenFiles;
    phase->setSettings(std::move(settings));

    // The lambdas hold references to the local result, which is valid because the phase is
    // destroyed before this function returns.
    QObject::connect(phase.get(), &DiscoveryPhase::fatalError, [&result](const QString &text) { result.fatalErrors << text; });
    QObject::connect(phase.get(), &DiscoveryPhase::itemDiscovered,
        [&result](const SyncFileItemPtr &item) { result.items << item; });
    QObject::connect(phase.get(), &DiscoveryPhase::finished, [&result] { result.finished = true; });
    QObject::connect(phase.get(), &DiscoveryPhase::newBigFolder,
        [&result](const QString &path, bool isExternal) { result.newBigFolders << qMakePair(path, isExternal); });
    QObject::connect(phase.get(), &DiscoveryPhase::silentlyExcluded,
        [&result](const QString &path) { result.silentlyExcluded << path; });

    auto rootJob = new ProcessDirectoryJob(phase.get(), PinState::KeepLocal, phase.get());
    QObject::connect(rootJob, &ProcessDirectoryJob::etag, [&result](const QString &etag) { result.rootEtag = etag; });
    // Called after settings and connections are in place but before any job starts, so a test can
    // still adjust the phase or add its own connections.
    if (beforeStart)
        beforeStart(*phase);
    phase->startJob(rootJob);

    (void)QTest::qWaitFor([&result] { return result.finished || !result.fatalErrors.isEmpty(); }, timeoutMilliseconds);
    // These values live in the phase and must be copied out before it is reset.
    result.dataFingerprint = phase->dataFingerprint();
    result.followUpSyncRequested = phase->isFollowUpSyncRequested();
    phase.reset();
    // Local listings still on the pool report to the phase's objects; let them end.
    QThreadPool::globalInstance()->waitForDone();
    // Objects released with deleteLater() would otherwise linger until an event loop next runs;
    // delivering the deletions here keeps them from reaching into a following run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

} // namespace Test
} // namespace LNT
