/*
 * Runs the client's WebDAV and HTTP request jobs against a scripted local server and checks the
 * request that went out, the signals that came back and the way the job ended. Small helpers build
 * multistatus bodies, runToEnd() starts a job and waits for its self-deletion, and runListing()
 * records a directory listing in signal order. Most tests follow one path: start a server, script
 * its answer or fault, make an account, connect counters, run the job, compare. A table of job
 * kinds is crossed with a list of mishaps to show that a job reports its ending exactly once. Log
 * messages announced with ignoreMessage() are expectations too, since Qt Test fails a test whose
 * announced message never comes.
 */
#include "davserver.h"
#include "deltametadataserver.h"
#include "networkfixture.h"
#include "remotetree.h"

#include "avatarjob.h"
#include "checkserverjob.h"
#include "davnamespaces.h"
#include "deletejob.h"
#include "entityexistsjob.h"
#include "getfilejob.h"
#include "getfilezsyncjob.h"
#include "jsonapijob.h"
#include "lanternapropagator.h"
#include "lscoljob.h"
#include "mkcoljob.h"
#include "movejob.h"
#include "parseetag.h"
#include "polljob.h"
#include "propfindjob.h"
#include "proppatchjob.h"
#include "putfilejob.h"
#include "requestetagjob.h"
#include "simplenetworkjob.h"
#include "syncjournaldb.h"
#include "zsyncseedrunnable.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace LNT;
using namespace LNT::Test;

namespace {

// Ends in a slash so that names can be appended directly. Jobs are given names relative to it
// ("dir"), while the routes and the recorded requests show the whole path
// ("/remote.php/webdav/dir").
const QString davRoot = QStringLiteral("/remote.php/webdav/");
using Properties = QMap<QString, QString>;

// --- Scripted WebDAV answers ---

QByteArray propstat(const QByteArray &properties, const QByteArray &status = "HTTP/1.1 200 OK")
{
    // The properties go in as raw XML, so the caller escapes them and uses only the prefixes d, lt
    // and vs, which multistatus() declares. Two of these blocks can be joined in one response to
    // give some properties a 200 and others a 404 or 403.
    return "<d:propstat><d:prop>" + properties + "</d:prop><d:status>" + status + "</d:status></d:propstat>";
}

// The href is written as given, with no percent-encoding. Tests of the decoding rely on that: they
// pass "a%20b.txt" here and expect "a b.txt" from the job.
QByteArray davResponse(const QByteArray &href, const QByteArray &propstats)
{
    return "<d:response><d:href>" + href + "</d:href>" + propstats + "</d:response>";
}

QByteArray multistatus(const QByteArray &responses)
{
    // The three prefixes are bound here and nowhere else, so the fragments made above are
    // well-formed XML only inside this wrapper. An empty argument gives a valid multistatus
    // without entries, which is enough for tests that look at the request alone.
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:lt=\"" + familyNamespaceUri + "\" xmlns:vs=\""
        + siblingNamespaceUri + "\">" + responses + "</d:multistatus>";
}

// The default content type is one that LsColJob accepts. It is a parameter because that job
// refuses a good body under other types, for instance the same type without its charset.
HttpResponse multistatusAnswer(const QByteArray &body, const QByteArray &contentType = "application/xml; charset=utf-8")
{
    HttpResponse response = HttpResponse::withStatus(207, body);
    response.setHeader("Content-Type", contentType);
    return response;
}

// --- Running jobs ---

/// Starts the job and runs the event loop until it has deleted itself. A job that
/// is still there after the wait is deleted here and reported as stuck.
bool runToEnd(AbstractNetworkJob *job, int timeoutMilliseconds = 15000)
{
    // The QPointer turns null when the job is destroyed, which is how the self-deletion is seen.
    // After a return of true the caller's own pointer dangles, so anything needed from the job has
    // to be copied in a slot while it still runs.
    QPointer<AbstractNetworkJob> guard(job);
    job->start();
    if (QTest::qWaitFor([&guard] { return guard.isNull(); }, timeoutMilliseconds))
        return true;
    // Receivers usually capture the caller's local variables by reference. Deleting a stuck job
    // here makes sure none of its signals reaches them after the test function has returned.
    delete guard.data();
    return false;
}

/// What one LsColJob reported, in order.
struct Listing
{
    // Runs in parallel with `properties`: both grow by one element in the same slot, so the same
    // index means the same entry. propertiesOf() depends on that.
    QStringList names;
    QList<QMap<QString, QString>> properties;
    QStringList subfolders;
    QStringList signalOrder; ///< "entry", "subfolders", "error", "done"
    // Filled only on finishedWithoutError. After a failed listing it is empty, even when entries
    // were reported before the error.
    QHash<QString, qint64> sizes;
    // Stays -1 when no error was signalled. An error without any HTTP status gives 0, because the
    // missing attribute converts to 0, so the two cases can be told apart.
    int errorStatus = -1;
    // False means that the job had to be deleted by runToEnd() after its time was up.
    bool ended = false;

    int count(const QString &signal) const { return int(signalOrder.count(signal)); }
    // An unknown name gives index -1, and QList::value() answers that with an empty map instead of
    // asserting. If a name occurs twice, the first entry is the one returned. Tests check that the
    // name is present first, because an empty map can also be a correct result.
    QMap<QString, QString> propertiesOf(const QString &name) const { return properties.value(names.indexOf(name)); }
};

// The slots write into a local variable by reference. That holds because runToEnd() returns only
// once the job, and with it these connections, is gone. The job passed in is used up: the caller
// must set its properties beforehand and must not touch it afterwards.
Listing runListing(LsColJob *job)
{
    Listing listing;
    // Entries arrive one signal at a time while the answer is parsed, so some can be recorded
    // before a later error. listingFailures() counts exactly those.
    QObject::connect(job, &LsColJob::directoryListingIterated, job, [&listing](const QString &name, const QMap<QString, QString> &properties) {
        listing.names.append(name);
        listing.properties.append(properties);
        listing.signalOrder.append(QStringLiteral("entry"));
    });
    QObject::connect(job, &LsColJob::directoryListingSubfolders, job, [&listing](const QStringList &items) {
        listing.subfolders = items;
        listing.signalOrder.append(QStringLiteral("subfolders"));
    });
    QObject::connect(job, &LsColJob::finishedWithError, job, [&listing](QNetworkReply *reply) {
        listing.errorStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        listing.signalOrder.append(QStringLiteral("error"));
    });
    QObject::connect(job, &LsColJob::finishedWithoutError, job, [&listing, job] {
        // The sizes have to be fetched inside this slot, because the job no longer exists when
        // runToEnd() returns.
        listing.sizes = job->sizes();
        listing.signalOrder.append(QStringLiteral("done"));
    });
    listing.ended = runToEnd(job);
    return listing;
}

// --- The conformance table ---

/// How receivers that judge the reply themselves tell a good answer: no error and a
/// 2xx status (a refused redirect finishes without a network error).
bool isGoodAnswer(const QNetworkReply *reply)
{
    // A reply that never received a status line has no such attribute. toInt() then yields 0,
    // which fails the range test below, so a closed connection does not pass as a good answer.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
}

/// Counts the final signals of one job and notes whether the last one reported success.
struct FinalSignals
{
    int count = 0;
    bool succeeded = false;
    // The call operator lets the object itself stand in as the `report` callback of a
    // RequestJobKind. It has to be passed by reference, since std::function would otherwise count
    // in a copy.
    void operator()(bool success)
    {
        ++count;
        succeeded = success;
    }
};

/// How a job's ending line shows the request URL after "<text> of".
enum class EndingLog {
    PlainUrl, ///< as urlForLog() gives it
    QuotedUrl, ///< the whole URL as a quoted string
    DebugUrl, ///< the QUrl as the debug stream writes it
    NotLogged, ///< the job logs its ending in other words, or not at all
};

/// One request job in the conformance table: how to make it, which request it
/// sends and what a good answer to it is. `make` connects the job's final
/// signals to `report`. A new request job joins the table with one entry here.
struct RequestJobKind
{
    // Becomes the first half of the test row's name, as in "LsColJob, cut mid-body", so it has to
    // differ between the entries.
    QByteArray name;
    // Read only when endingLog is something other than NotLogged. The entries that log no such
    // line mostly leave it empty.
    QByteArray logText; ///< the log line's "<text> of"
    QByteArray verb;
    // Used together with `verb` as the route of the good answer. A job that asks for another path
    // or with another verb misses the route and runs into the redirecting fallback, which makes
    // its success row fail.
    QString serverPath; ///< the path the request reaches on the server
    HttpResponse answer; ///< a good answer, with a body so that it can be cut
    // Returns a job that is connected but not started, because the caller still has to set the
    // time-out and hook up the server. `report` must be copied into the connections: the reference
    // is only good during the call, while the signals come later.
    std::function<AbstractNetworkJob *(const AccountPtr &, const QUrl &serverUrl, const std::function<void(bool)> &report)> make;
    // Comes last and has a default, so an entry that leaves it out is expected to log its ending
    // with the plain URL.
    EndingLog endingLog = EndingLog::PlainUrl;
};

/// The pattern of a job's ending line: "<text> of <URL> FINISHED WITH STATUS ".
QString endingLogPattern(const RequestJobKind &kind)
{
    // This is already a regular expression, with escaped dots and an open port, since the port
    // differs from server to server. In the quoted forms \S* first swallows the closing quote as
    // well and then gives it back by backtracking.
    const QString url = QStringLiteral("http://127\\.0\\.0\\.1:\\d+/\\S*");
    QString shownUrl = url;
    if (kind.endingLog == EndingLog::QuotedUrl)
        shownUrl = QStringLiteral("\"%1\"").arg(url);
    else if (kind.endingLog == EndingLog::DebugUrl)
        shownUrl = QStringLiteral("QUrl\\(\"%1\"\\)").arg(url);
    return QLatin1Char('^') + QRegularExpression::escape(QString::fromLatin1(kind.logText)) + QStringLiteral(" of ") + shownUrl
        + QStringLiteral(" FINISHED WITH STATUS ");
}

/// A small PNG picture, as an avatar answer carries it.
QByteArray pngImage()
{
    // The side of 64 agrees with the size in the avatar entry's path and constructor call. It also
    // keeps the colour channels in range: the largest coordinate is 63, and 63 * 4 = 252 still
    // fits into one byte.
    QImage image(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 4, (x * y) % 256));
    }
    QByteArray png;
    // The buffer writes straight into `png`, so the encoded picture is complete there as soon as
    // save() returns and nothing has to be copied out.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

/// A file of two delta blocks as the server holds it. The local copy a delta
/// download starts from has another last block: that block is the one range fetched.
constexpr qint64 deltaBlockSize = 1024 * 1024;
// The fixed seed makes repeated calls return identical bytes. lastBlockAnswer() and the delta
// download's entry call it independently of each other, and the final comparison works only
// because both get the same content.
QByteArray serverFileContent()
{
    // The array starts uninitialised and is filled in 32-bit words: 2 * 1048576 = 2097152 bytes
    // are 524288 words with no remainder. A size that is not a multiple of four would leave
    // undefined bytes at the end and make the content differ between calls.
    QByteArray content(2 * deltaBlockSize, Qt::Uninitialized);
    QRandomGenerator generator(32);
    generator.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    return content;
}

// Opening with WriteOnly truncates an existing file. The file is closed and flushed when the local
// QFile goes out of scope, so the caller can read it back at once. A failed write returns -1 and
// therefore compares unequal to the size.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

/// The server's answer to the range request of the delta download.
HttpResponse lastBlockAnswer()
{
    const QByteArray content = serverFileContent();
    // mid() from the block size on leaves exactly the second block, 1048576 bytes, the part which
    // the local copy lacks.
    HttpResponse answer = HttpResponse::withStatus(206, content.mid(deltaBlockSize));
    // Byte ranges include their last byte, hence the "- 1". With two blocks of 1048576 bytes the
    // header reads "bytes 1048576-2097151/2097152". If the block size or the content changes,
    // these numbers follow.
    answer.setHeader("Content-Range",
        "bytes " + QByteArray::number(deltaBlockSize) + '-' + QByteArray::number(content.size() - 1) + '/' + QByteArray::number(content.size()));
    // Matches the "e1" handed to the GETFileZsyncJob in the table, there without the quotes.
    // Change both together.
    answer.setHeader("ETag", "\"e1\"");
    return answer;
}

/// What a delta download needs besides the server: a sync folder with the local
/// copy, its journal and a propagator. It lives as long as the download's
/// connection to its final signal.
struct DeltaScratch
{
    // The order of the members matters. The journal's initialiser already asks the folder for a
    // path, and destruction runs backwards: first the propagator, which was given a pointer to the
    // journal, then the journal, and last the directory with the journal's file in it.
    QTemporaryDir folder;
    SyncJournalDb journal { folder.filePath(QStringLiteral(".journal.db")) };
    // Empty until the table entry fills it, because the propagator needs the account, which is
    // known only there.
    std::unique_ptr<LanternaPropagator> propagator;
    QString targetPath() const { return folder.filePath(QStringLiteral(".f.bin.~1")); }
};

/// What a poll needs besides the server: a journal in a folder of its own. It
/// lives as long as the poll's connection to its final signal.
struct PollScratch
{
    // The same order rule as in DeltaScratch: declared before the journal that lives inside it,
    // and removed after that journal has been destroyed.
    QTemporaryDir folder;
    SyncJournalDb journal { folder.filePath(QStringLiteral("journal.db")) };
};

// Builds the whole table anew on each call. everyJobEndsOnce_data() stores only an index into it
// and everyJobEndsOnce() looks that index up in a second table, so the order must not depend on
// anything that changes between calls. The `make` functions share one rule: they connect whatever
// signals can end the job to `report`, with the job as context, so that the connections and what
// they captured go away with it.
QList<RequestJobKind> requestJobKinds()
{
    // The directory and one file in it, the smallest answer that gives a listing both itself and a
    // child. The one-entry answer below serves the jobs that ask about a single file.
    const QByteArray listing = multistatus(davResponse("/remote.php/webdav/dir/", propstat("<d:getetag>\"1\"</d:getetag>"))
        + davResponse("/remote.php/webdav/dir/file", propstat("<d:getetag>\"2\"</d:getetag>")));
    const QByteArray single = multistatus(davResponse("/remote.php/webdav/file", propstat("<d:getetag>\"2\"</d:getetag>")));
    QList<RequestJobKind> kinds;
    kinds.append({ "LsColJob", "LSCOL", "PROPFIND", davRoot + QStringLiteral("dir"), multistatusAnswer(listing),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new LsColJob(account, QStringLiteral("dir"), nullptr);
            job->setProperties({ "getetag" });
            // The callback is captured by value because `make` returns long before the signal
            // comes. Copying it does no harm to the count, since the test wraps its FinalSignals
            // in std::ref and the copies still refer to that one object.
            QObject::connect(job, &LsColJob::finishedWithError, job, [report] { report(false); });
            QObject::connect(job, &LsColJob::finishedWithoutError, job, [report] { report(true); });
            return job;
        } });
    kinds.append({ "PropfindJob", "PROPFIND", "PROPFIND", davRoot + QStringLiteral("file"), multistatusAnswer(single),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new PropfindJob(account, QStringLiteral("file"), nullptr);
            job->setProperties({ "getetag" });
            QObject::connect(job, &PropfindJob::finishedWithError, job, [report] { report(false); });
            QObject::connect(job, &PropfindJob::result, job, [report] { report(true); });
            return job;
        } });
    // ProppatchJob looks at the status and not at the body, as proppatchRequest() shows, so a
    // multistatus about an etag will do as its good answer.
    kinds.append({ "ProppatchJob", "PROPPATCH", "PROPPATCH", davRoot + QStringLiteral("file"), multistatusAnswer(single),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new ProppatchJob(account, QStringLiteral("file"), nullptr);
            job->setProperties({ { familyNamespaceUri + ":favorite", "1" } });
            QObject::connect(job, &ProppatchJob::finishedWithError, job, [report] { report(false); });
            QObject::connect(job, &ProppatchJob::success, job, [report] { report(true); });
            return job;
        } });
    kinds.append({ "MkColJob", "MKCOL", "MKCOL", davRoot + QStringLiteral("newdir"), HttpResponse::withStatus(201, "created"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new MkColJob(account, QStringLiteral("newdir"), nullptr);
            // `finished` is overloaded in MkColJob, so the one with the error argument has to be
            // picked explicitly. The error alone does not decide: a refused redirect ends with
            // NoError and a 302, and only the status check in isGoodAnswer() turns that into a
            // failure.
            QObject::connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), job,
                [report, job](QNetworkReply::NetworkError error) { report(error == QNetworkReply::NoError && isGoodAnswer(job->reply())); });
            return job;
        } });
    kinds.append({ "RequestEtagJob", "Request Etag", "PROPFIND", davRoot + QStringLiteral("file"), multistatusAnswer(single),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new RequestEtagJob(account, QStringLiteral("file"), nullptr);
            // One signal carries both outcomes. The Result converts to true when it holds an etag
            // and to false when it holds an HttpError.
            QObject::connect(job, &RequestEtagJob::finishedWithResult, job,
                [report](const Result<QString, HttpError> &etag) { report(bool(etag)); });
            return job;
        } });
    // The path is taken relative to the account URL and not to the WebDAV root, hence
    // "/remote.php/dav" on the server. `exists` is emitted for failed requests as well, so its
    // receiver has to judge the reply. HEAD answers have no body, which everyJobEndsOnce() makes
    // an allowance for.
    kinds.append({ "EntityExistsJob", "HEAD", "HEAD", QStringLiteral("/remote.php/dav"), HttpResponse::ok("exists"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new EntityExistsJob(account, QStringLiteral("remote.php/dav"), nullptr);
            QObject::connect(job, &EntityExistsJob::exists, job,
                [report](QNetworkReply *reply) { report(isGoodAnswer(reply)); });
            return job;
        } });
    kinds.append({ "SimpleNetworkJob", "GET", "GET", davRoot + QStringLiteral("file"), HttpResponse::ok("content"),
        [](const AccountPtr &account, const QUrl &serverUrl, const std::function<void(bool)> &report) {
            // This is the one entry that needs serverUrl, because SimpleNetworkJob takes a
            // complete URL. Resolving an absolute path against it keeps the host and the port and
            // replaces the path.
            const QUrl url = serverUrl.resolved(QUrl(davRoot + QStringLiteral("file")));
            auto job = new SimpleNetworkJob(account, "GET", url, QNetworkRequest(), nullptr);
            QObject::connect(job, &SimpleNetworkJob::finishedSignal, job,
                [report](QNetworkReply *reply) { report(isGoodAnswer(reply)); });
            return job;
        } });
    kinds.append({ "DeleteJob", "DELETE", "DELETE", davRoot + QStringLiteral("file"), HttpResponse::ok("deleted"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new DeleteJob(account, QStringLiteral("file"), nullptr);
            QObject::connect(job, &DeleteJob::finishedSignal, job, [report, job] { report(isGoodAnswer(job->reply())); });
            return job;
        } });
    kinds.append({ "MoveJob", "MOVE", "MOVE", davRoot + QStringLiteral("file"), HttpResponse::withStatus(201, "moved"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            // The source is a name relative to the WebDAV root, while the destination is given as
            // a whole server path. The request itself goes to the source, which is why serverPath
            // ends in "file".
            auto job = new MoveJob(account, QStringLiteral("file"), davRoot + QStringLiteral("moved"), nullptr);
            QObject::connect(job, &MoveJob::finishedSignal, job, [report, job] { report(isGoodAnswer(job->reply())); });
            return job;
        },
        EndingLog::DebugUrl });
    kinds.append({ "GETFileJob", "", "GET", davRoot + QStringLiteral("file"),
        HttpResponse::ok("the content of the file").setHeader("ETag", "\"e1\""),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            // The slot below captures the device as well, so the downloaded bytes can still be
            // read when the final signal comes.
            auto device = QSharedPointer<QBuffer>::create();
            device->open(QIODevice::WriteOnly);
            auto job = new GETFileJob(account, QStringLiteral("file"), device, {}, {}, 0, nullptr);
            // A download cut in the middle can still carry status 200. That is why the failure
            // text and the received bytes are checked in addition to the reply.
            QObject::connect(job, &GETJob::finishedSignal, job, [report, job, device] {
                report(isGoodAnswer(job->reply()) && job->_failureText.isEmpty() && device->data() == "the content of the file");
            });
            return job;
        },
        EndingLog::NotLogged });
    kinds.append({ "PUTFileJob", "PUT", "PUT", davRoot + QStringLiteral("file"), HttpResponse::withStatus(201, "stored"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            // The data has to be set before the buffer is opened, since QBuffer ignores setData()
            // on an open device. The job then takes over the body through the unique_ptr, so
            // nothing here may use it after the move.
            auto body = std::make_unique<QBuffer>();
            body->setData("the content of the file");
            body->open(QIODevice::ReadOnly);
            auto job = new PUTFileJob(account, QStringLiteral("file"), std::move(body), {}, 0, nullptr);
            QObject::connect(job, &PUTFileJob::finishedSignal, job, [report, job] { report(isGoodAnswer(job->reply())); });
            return job;
        },
        EndingLog::QuotedUrl });
    kinds.append({ "PollJob", "", "GET", QStringLiteral("/poll/1"),
        HttpResponse::ok("{\"status\":\"finished\",\"fileId\":\"7\",\"ETag\":\"\\\"e1\\\"\"}", "application/json"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            // The lambda connected to finishedSignal holds the scratch. The journal, to which the
            // job has only a bare pointer, therefore exists for as long as that connection does,
            // which is until the job is destroyed.
            auto scratch = std::make_shared<PollScratch>();
            auto item = SyncFileItemPtr::create();
            item->_file = QStringLiteral("file");
            auto job = new PollJob(account, QStringLiteral("/poll/1"), item, &scratch->journal, scratch->folder.path() + QLatin1Char('/'));
            // A failure that is worth another poll is polled again at once.
            job->setRetryDelay(0);
            job->setStillRunningDelay(0);
            // The signal's arguments are not used: the outcome is read from the shared item, into
            // which the job writes its status and the etag. The server's answer has the etag in
            // quotes, "\"e1\"", and the item is expected to hold it without them.
            QObject::connect(job, &PollJob::finishedSignal, job, [report, item, scratch] {
                report(item->_status == SyncFileItem::Success && item->_etag == "e1");
            });
            return job;
        },
        EndingLog::NotLogged });
    kinds.append({ "CheckServerJob", "", "GET", QStringLiteral("/status.php"),
        HttpResponse::ok("{\"installed\":true,\"version\":\"10.11.0.0\",\"versionstring\":\"10.11.0\",\"productname\":\"Test\"}",
            "application/json"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new CheckServerJob(account, nullptr);
            // There are three different final signals, one of them for the time-out alone. All
            // three are counted, so a job that emitted both `timeout` and `instanceNotFound` would
            // show up as two endings.
            QObject::connect(job, &CheckServerJob::instanceFound, job, [report] { report(true); });
            QObject::connect(job, &CheckServerJob::instanceNotFound, job, [report] { report(false); });
            QObject::connect(job, &CheckServerJob::timeout, job, [report] { report(false); });
            return job;
        },
        EndingLog::NotLogged });
    kinds.append({ "JsonApiJob", "JsonApiJob", "GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"),
        HttpResponse::ok("{\"ocs\":{\"meta\":{\"status\":\"ok\",\"statuscode\":100,\"message\":\"OK\"},\"data\":{\"capabilities\":{}}}}",
            "application/json"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"), nullptr);
            // The 100 is the "statuscode" inside the answer's own "meta" object, not the HTTP
            // status, which is 200 here. A failed request has to show itself by a null document or
            // by another code, as there is no separate error signal connected.
            QObject::connect(job, &JsonApiJob::jsonReceived, job,
                [report](const QJsonDocument &json, int statusCode) { report(!json.isNull() && statusCode == 100); });
            return job;
        } });
    kinds.append({ "AvatarJob", "", "GET", QStringLiteral("/index.php/avatar/alice/64"), HttpResponse::ok(pngImage(), "image/png"),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            auto job = new AvatarJob(account, QStringLiteral("alice"), 64, nullptr);
            // One signal serves both outcomes, and a null image stands for failure. The picture
            // has to decode, which is why the good answer is a real PNG and not just some bytes.
            QObject::connect(job, &AvatarJob::avatarPixmap, job, [report](const QImage &image) { report(!image.isNull()); });
            return job;
        },
        EndingLog::NotLogged });
    kinds.append({ "GETFileZsyncJob", "", "GET", davRoot + QStringLiteral("f.bin"), lastBlockAnswer(),
        [](const AccountPtr &account, const QUrl &, const std::function<void(bool)> &report) {
            // The steps below play the part of the download that normally comes before the job:
            // write both copies, make the control file, set up the propagator and the item, seed
            // the target, and only then create the job.
            auto scratch = std::make_shared<DeltaScratch>();
            const QByteArray content = serverFileContent();
            const QString serverCopy = scratch->folder.filePath(QStringLiteral("server copy"));
            // The local copy shares the first 1048576 bytes with the server's and has 'x' in the
            // rest. Seeding can therefore supply the first block only, and the second has to come
            // from the server, which is the range that lastBlockAnswer() holds.
            if (!writeFile(serverCopy, content)
                || !writeFile(scratch->folder.filePath(QStringLiteral("f.bin")), content.left(deltaBlockSize) + QByteArray(deltaBlockSize, 'x')))
                qFatal("cannot write the copies of the delta download");
            // The control file is computed from the server's content and not from the local copy,
            // because it describes the file that the download must end up with.
            const QByteArray control = DeltaMetadataServer::generateControlFile(serverCopy);
            scratch->propagator = std::make_unique<LanternaPropagator>(account, scratch->folder.path(), QStringLiteral("/"), &scratch->journal);
            auto item = SyncFileItemPtr::create();
            item->_file = QStringLiteral("f.bin");
            item->_size = content.size();
            // As the listing names it: without the server's checksum no delta result is taken.
            item->_checksumHeader = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
            // The target is opened, and thereby created, before the seeding, which gets only its
            // file name. Being unbuffered, this handle keeps no bytes back that another handle on
            // the same file would miss.
            auto target = QSharedPointer<QFile>::create(scratch->targetPath());
            if (!target->open(QIODevice::Append | QIODevice::Unbuffered))
                qFatal("cannot open the target of the delta download");
            // Seeded from the local copy, as the download does before it starts the job.
            ZsyncStatePtr seeded;
            ZsyncSeedRunnable seeding(control, scratch->folder.filePath(QStringLiteral("f.bin")), target->fileName(),
                ZsyncSeedRunnable::SeedMode::Write);
            // The runnable is a stack object, so it must not be marked for deletion by whoever
            // runs it. run() is called directly below, without a thread pool.
            seeding.setAutoDelete(false);
            // Connected without a context object, so the lambda runs directly while run() is
            // emitting. `seeded` is thus set before the job receives it two statements later.
            QObject::connect(&seeding, &ZsyncSeedRunnable::finishedSignal, [&seeded](const ZsyncStatePtr &state) { seeded = state; });
            seeding.run();
            auto job = new GETFileZsyncJob(scratch->propagator.get(), item, QStringLiteral("f.bin"), target, {}, "e1", seeded);
            // The scratch is captured so that the folder, the journal and the propagator outlast
            // the job's work. The target is closed and the file read back under its path, so the
            // comparison covers what is really on disk: the seeded first block followed by the
            // fetched second one.
            QObject::connect(job, &GETJob::finishedSignal, job, [report, job, scratch, target, content] {
                target->close();
                QFile result(scratch->targetPath());
                report(job->isComplete() && result.open(QIODevice::ReadOnly) && result.readAll() == content);
            });
            return job;
        },
        EndingLog::NotLogged });
    return kinds;
}

/// How the server (or the account) lets a request down in the conformance table.
enum class Mishap {
    None, ///< the good answer
    // The status line still promises success here, so a job that looks only at the status would
    // wrongly report a good answer.
    CutMidBody,
    // Part of the body arrives and the connection stays open, so nothing but the job's time-out
    // can end the request. The test shortens it to 300 ms.
    StallWithShortTimeout,
    NoAnswer,
    // No status line arrives at all, unlike with the cut body. The HTTP status then reads as 0.
    ClosedConnection,
    Unauthorized,
    ServerError,
    // Not scripted as a case of its own: it uses the fallback that the test installs for all the
    // mishaps.
    RedirectLoop,
    // The account has a URL but no credentials, so the request fails on the client and the server
    // must not see anything.
    AccountCannotSend,
    ReplyDeletedByItsOwner, ///< no answer, and someone else deletes the waiting reply
};

} // namespace

// QTest passes the column values through QVariant, which needs the enum as a metatype. The macro
// has to stand at global scope, after the unnamed namespace, and before the first
// addColumn<Mishap>().
Q_DECLARE_METATYPE(Mishap)

class TestWebDavJobs : public QObject
{
    Q_OBJECT

private slots:
    // --- Directory listing ---

    void listingRequest_data()
    {
        QTest::addColumn<QList<QByteArray>>("properties");
        QTest::addColumn<QByteArray>("expectedLines");
        // One row with the four ways a name can be written: a plain name gets the d: prefix, the
        // two known namespaces get the prefixes bound in the root element, and any other namespace
        // is declared on the element itself. "urn:x:foo" becomes element foo in namespace "urn:x".
        QTest::newRow("the four forms") << QList<QByteArray> { "resourcetype", familyNamespaceUri + ":size", siblingNamespaceUri + ":ctime", "urn:x:foo" }
                                        << QByteArray("    <d:resourcetype />\n    <lt:size />\n    <vs:ctime />\n    <foo xmlns=\"urn:x\" />\n");
        // Namespaces are compared as exact strings. With the extra slash it is no longer the known
        // one, so it must not be shortened to the lt: prefix.
        QTest::newRow("namespace with a trailing slash is another one")
            << QList<QByteArray> { familyNamespaceUri + "/:id" } << QByteArray("    <id xmlns=\"" + familyNamespaceUri + "/\" />\n");
        // The URI has colons of its own, after the scheme and before the port. Splitting at the
        // first one would give "http" as the namespace; only the last one separates the name.
        QTest::newRow("split at the last colon") << QList<QByteArray> { "http://a.example:8080/ns:name" }
                                                 << QByteArray("    <name xmlns=\"http://a.example:8080/ns\" />\n");
        // An empty list still leads to a request, with an empty prop element. The test below
        // expects the warning for this row only.
        QTest::newRow("no properties") << QList<QByteArray>() << QByteArray();
    }
    void listingRequest()
    {
        QFETCH(QList<QByteArray>, properties);
        QFETCH(QByteArray, expectedLines);
        TestServer server;
        QVERIFY(server.start());
        // Answers whatever path is asked for. A job that asked for the wrong one would still
        // finish, and the path comparison further down would then name the difference.
        server.router().setFallback([](const HttpRequest &) { return multistatusAnswer(multistatus({})); });
        AccountPtr account = makeAccount(server);
        if (properties.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, "Propfind with no properties!");
        auto job = new LsColJob(account, QStringLiteral("some dir"), nullptr);
        job->setProperties(properties);
        QCOMPARE(job->properties(), properties);
        QVERIFY(runListing(job).ended);

        QCOMPARE(server.requests().size(), 1);
        const HttpRequest request = server.requests().first();
        QCOMPARE(request.verb, QByteArray("PROPFIND"));
        // path() gives the decoded path, so the space appears as such here although it is encoded
        // on the wire.
        QCOMPARE(request.path(), davRoot + QStringLiteral("some dir"));
        // Depth 1 asks for the directory and its direct children. PropfindJob and RequestEtagJob
        // send 0 instead, since they ask about one resource.
        QCOMPARE(request.header("Depth"), QByteArray("1"));
        QCOMPARE(request.header("Prefer"), QByteArray("return-minimal"));
        QCOMPARE(request.header("Content-Type"), QByteArray("text/xml; charset=utf-8"));
        // The body is compared byte for byte, including the indentation. For the row without
        // properties expectedLines is empty, and the opening and closing prop tags follow each
        // other directly.
        const QByteArray expectedBody = "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\" xmlns:lt=\"" + familyNamespaceUri
            + "\" xmlns:vs=\"" + siblingNamespaceUri + "\">\n  <d:prop>\n" + expectedLines + "  </d:prop>\n</d:propfind>\n";
        QCOMPARE(request.body, expectedBody);
    }

    // A job made from a complete URL has no relative path, so path() is empty and the URL's own
    // path is what the hrefs are measured against. The names come without the folder's trailing
    // slash, as in listings below the WebDAV root. The order of the signals is fixed as well:
    // entries first, then the subfolders once, then the end.
    void listingOfAnAbsoluteUrl()
    {
        TestServer server;
        QVERIFY(server.start());
        server.router().on("PROPFIND", QStringLiteral("/uploads/alice/42"),
            multistatusAnswer(multistatus(davResponse("/uploads/alice/42/", propstat("<d:resourcetype><d:collection/></d:resourcetype>"))
                + davResponse("/uploads/alice/42/00001", propstat(
                    "<d:resourcetype/><lt:size>10</lt:size>")))));
        AccountPtr account = makeAccount(server);
        auto job = new LsColJob(account, server.url(QStringLiteral("/uploads/alice/42")), nullptr);
        job->setProperties({ "resourcetype", familyNamespaceUri + ":size" });
        QVERIFY(job->path().isEmpty());
        const Listing listing = runListing(job);
        QVERIFY(listing.ended);
        QCOMPARE(listing.signalOrder, QStringList({ "entry", "entry", "subfolders", "done" }));
        QCOMPARE(listing.names, QStringList({ "/uploads/alice/42", "/uploads/alice/42/00001" }));
        QCOMPARE(listing.sizes.value(QStringLiteral("/uploads/alice/42/00001")), qint64(10));
    }

    // A small tree as the family's server lists it: the directory itself first, names
    // that need decoding, folders, and a property the server does not know, which it
    // reports in a 404 propstat beside the 200 one.
    void listingOfAFixtureTree_data()
    {
        QTest::addColumn<QString>("treePath");
        QTest::newRow("the directory itself") << QStringLiteral("dir");
        QTest::newRow("a space") << QStringLiteral("dir/a b.txt");
        QTest::newRow("a hash") << QStringLiteral("dir/#notes");
        QTest::newRow("utf-8") << QStringLiteral("dir/caf\u00e9");
        QTest::newRow("a folder") << QStringLiteral("dir/sub");
        QTest::newRow("an empty folder with a space") << QStringLiteral("dir/new folder");
    }
    void listingOfAFixtureTree()
    {
        QFETCH(QString, treePath);
        // The tree keeps its data below this directory, so the directory is declared first and is
        // removed last, after the tree is gone.
        QTemporaryDir storage;
        QVERIFY(storage.isValid());
        RemoteTree tree(storage.path());
        QVERIFY(tree.addFolder(QStringLiteral("dir")));
        QVERIFY(tree.addFile(QStringLiteral("dir/a b.txt"), "hello"));
        QVERIFY(tree.addFile(QStringLiteral("dir/#notes"), "n"));
        QVERIFY(tree.addFile(QStringLiteral("dir/caf\u00e9"), "coffee"));
        QVERIFY(tree.addFolder(QStringLiteral("dir/sub")));
        QVERIFY(tree.addFile(QStringLiteral("dir/sub/deeper"), "not listed"));
        QVERIFY(tree.addFolder(QStringLiteral("dir/new folder")));
        TestServer server;
        QVERIFY(server.start());
        DavServer dav(&server, &tree);
        dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        AccountPtr account = makeAccount(server);

        auto job = new LsColJob(account, QStringLiteral("dir"), nullptr);
        // The last property is unknown to the server on purpose. The server reports it in a 404
        // propstat, and the listing has to leave it out, which is checked below.
        job->setProperties({ "resourcetype", "getetag", familyNamespaceUri + ":size", familyNamespaceUri + ":id",
            familyNamespaceUri + ":no-such-property" });
        const Listing listing = runListing(job);
        QVERIFY(listing.ended);
        QCOMPARE(listing.signalOrder.last(), QStringLiteral("done"));
        QCOMPARE(listing.count(QStringLiteral("error")), 0);
        // Six entries: the directory itself, three files and two folders. "dir/sub/deeper" lies
        // one level too deep for a listing of depth 1.
        QCOMPARE(listing.names.size(), 6);
        QCOMPARE(listing.names.first(), davRoot + QStringLiteral("dir"));

        const RemoteTree::Entry *entry = tree.find(treePath);
        QVERIFY(entry);
        const QString name = davRoot + treePath;
        // On failure the names that did arrive are printed, which shows wrong decoding at once,
        // for instance "a%20b.txt" in place of "a b.txt".
        QVERIFY2(listing.names.contains(name), qPrintable(listing.names.join(QLatin1Char('|'))));
        // The 404 propstat's property is not there; the others are, by local name.
        const Properties expected {
            { "resourcetype", entry->isFolder() ? QStringLiteral("<collection></collection>") : QString() },
            { "getetag", QLatin1Char('"') + QString::fromLatin1(entry->etag) + QLatin1Char('"') },
            { "size", QString::number(tree.totalSize(treePath)) },
            { "id", QString::fromLatin1(tree.textId(*entry)) },
        };
        const Properties properties = listing.propertiesOf(name);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(properties.value(it.key()), it.value());
        QVERIFY(!properties.contains(QStringLiteral("no-such-property")));
        // Subfolders are listed by their href with the trailing slash, while the entry names come
        // without it, so the slash has to be added for the lookup. The same goes for the keys of
        // the sizes on the next line.
        QCOMPARE(listing.subfolders.contains(name + QLatin1Char('/')), entry->isFolder());
        QCOMPARE(listing.sizes.value(entry->isFolder() ? name + QLatin1Char('/') : name), tree.totalSize(treePath));
        // The listed directory counts as a folder too: dir, dir/sub and dir/new folder.
        QCOMPARE(listing.subfolders.size(), 3);
    }

    // Answers our server does not give but others may: no 200 propstat, a size in a
    // refused propstat, an href ending in two slashes, white space in a resource type.
    void listingOfHandWrittenAnswers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isFolder");
        QTest::addColumn<Properties>("properties");
        const QString dir = davRoot + QStringLiteral("dir");
        QTest::newRow("the directory itself") << dir << true
                                              << Properties { { "resourcetype", "<collection></collection>" }, { "getetag", "\"d1\"" }, { "size", "15" } };
        QTest::newRow("a space") << dir + QStringLiteral("/a b.txt") << false
                                 << Properties { { "resourcetype", "" }, { "getetag", "\"f1\"" }, { "size", "5" } };
        QTest::newRow("a hash") << dir + QStringLiteral("/#notes") << false << Properties { { "getetag", "\"f2\"" } };
        QTest::newRow("utf-8") << dir + QStringLiteral("/caf\u00e9") << false << Properties { { "getetag", "\"f3\"" } };
        // The white space around the nested element is kept as the server sent it. The two
        // properties of the 404 block do not appear at all.
        QTest::newRow("folder with a 404 propstat") << dir + QStringLiteral("/sub") << true
                                                    << Properties { { "resourcetype", "\n  <collection></collection>\n" }, { "getetag", "\"d2\"" } };
        // All of this folder's properties are refused with a 403, so the map is empty. The entry
        // is still reported and still counts as a folder, because the folder test looks at
        // resourcetype whatever the status says.
        QTest::newRow("no 200 propstat") << dir + QStringLiteral("/hidden") << true << Properties();
        // One trailing slash is removed and not all of them: "double//" becomes "double/". The
        // lookup among the subfolders below adds one slash again and so arrives at the original
        // href.
        QTest::newRow("two slashes lose one") << dir + QStringLiteral("/double/") << true
                                              << Properties { { "resourcetype", "<collection></collection>" }, { "getetag", "\"d4\"" } };
    }
    void listingOfHandWrittenAnswers()
    {
        QFETCH(QString, name);
        QFETCH(bool, isFolder);
        QFETCH(Properties, properties);

        const QByteArray collection = "<d:resourcetype><d:collection/></d:resourcetype>";
        const QByteArray body = multistatus(
            davResponse("/remote.php/webdav/dir/", propstat(collection + "<d:getetag>\"d1\"</d:getetag><lt:size>15</lt:size>"))
            + davResponse("/remote.php/webdav/dir/a%20b.txt", propstat("<d:resourcetype/><d:getetag>\"f1\"</d:getetag><lt:size>5</lt:size>"))
            + davResponse("/remote.php/webdav/dir/%23notes", propstat("<d:getetag>\"f2\"</d:getetag>"))
            + davResponse("/remote.php/webdav/dir/caf%C3%A9", propstat("<d:getetag>\"f3\"</d:getetag>"))
            + davResponse("/remote.php/webdav/dir/sub/",
                propstat("<d:resourcetype>\n  <d:collection/>\n</d:resourcetype><d:getetag>\"d2\"</d:getetag>")
                    + propstat("<lt:share-types/><vs:ctime/>", "HTTP/1.1 404 Not Found"))
            + davResponse("/remote.php/webdav/dir/hidden/",
                propstat(collection + "<lt:size>7</lt:size><d:getetag>\"d3\"</d:getetag>", "HTTP/1.1 403 Forbidden"))
            + davResponse("/remote.php/webdav/dir/double//", propstat(collection + "<d:getetag>\"d4\"</d:getetag>")));
        TestServer server;
        QVERIFY(server.start());
        server.router().on("PROPFIND", davRoot + QStringLiteral("dir"), multistatusAnswer(body));
        AccountPtr account = makeAccount(server);
        auto job = new LsColJob(account, QStringLiteral("dir"), nullptr);
        job->setProperties({ "resourcetype", "getetag", familyNamespaceUri + ":size", familyNamespaceUri + ":share-types",
            siblingNamespaceUri + ":ctime" });
        const Listing listing = runListing(job);
        QVERIFY(listing.ended);
        QCOMPARE(listing.signalOrder.last(), QStringLiteral("done"));
        QCOMPARE(listing.count(QStringLiteral("subfolders")), 1);
        // Seven responses give seven entries. Neither the refused properties nor the odd href may
        // cost one.
        QCOMPARE(listing.names.size(), 7);

        QVERIFY2(listing.names.contains(name), qPrintable(listing.names.join(QLatin1Char('|'))));
        // The whole map is compared here, so a property that should have been dropped makes the
        // test fail as well as one that is missing.
        QCOMPARE(listing.propertiesOf(name), properties);
        const QString folderHref = name + QLatin1Char('/');
        QCOMPARE(listing.subfolders.contains(folderHref), isFolder);
        // Folders and sizes count whatever the propstat's status.
        QCOMPARE(listing.sizes.value(davRoot + QStringLiteral("dir/hidden/")), qint64(7));
        QCOMPARE(listing.sizes.value(davRoot + QStringLiteral("dir/")), qint64(15));
        QCOMPARE(listing.sizes.value(davRoot + QStringLiteral("dir/a b.txt")), qint64(5));
        // The directory comes first, as the server sent it.
        QCOMPARE(listing.names.first(), davRoot + QStringLiteral("dir"));
        // dir, sub, hidden and double. The refused folder is among them.
        QCOMPARE(listing.subfolders.size(), 4);
    }

    void listingFailures_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<Fault>("fault");
        // Entries are reported during the parse, so those before the faulty spot have already gone
        // out when the error is found. The column is 0 where the answer is refused before parsing.
        QTest::addColumn<int>("entriesBefore");
        QTest::addColumn<QString>("warning");
        const QByteArray good = multistatus(davResponse("/remote.php/webdav/dir/", propstat("<d:getetag>\"1\"</d:getetag>"))
            + davResponse("/remote.php/webdav/dir/file", propstat("<d:getetag>\"2\"</d:getetag>")));
        // The body of this row and of the next two is a perfect listing. They fail by their
        // content type alone, which is compared as a whole and with regard to case.
        QTest::newRow("content type without charset") << multistatusAnswer(good, "application/xml") << Fault() << 0 << QString();
        QTest::newRow("content type in capitals") << multistatusAnswer(good, "APPLICATION/XML; CHARSET=UTF-8") << Fault() << 0 << QString();
        QTest::newRow("text/xml") << multistatusAnswer(good, "text/xml; charset=utf-8") << Fault() << 0 << QString();
        QTest::newRow("404") << HttpResponse::withStatus(404, "<d:error xmlns:d=\"DAV:\"/>") << Fault() << 0 << QString();
        // A success status is not enough: the same good listing is refused when it comes with 200
        // where a multistatus must be 207.
        HttpResponse twoHundred = multistatusAnswer(good);
        twoHundred.status = 200;
        QTest::newRow("200 instead of 207") << twoHundred << Fault() << 0 << QString();
        // A transport failure: nothing of the body counts, not even its complete entries.
        QTest::newRow("cut mid-body") << multistatusAnswer(good) << Fault::cutMidBody(good.size() - 40) << 0 << QString();
        QTest::newRow("no multistatus element") << multistatusAnswer("<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"/>") << Fault() << 0
                                                << QStringLiteral("ERROR no WebDAV response?");
        QTest::newRow("multistatus outside DAV:") << multistatusAnswer("<multistatus><response/></multistatus>") << Fault() << 0
                                                  << QStringLiteral("ERROR no WebDAV response?");
        // Here the transport succeeds and only the XML is broken. The closing multistatus tag has
        // 16 characters, so cutting 20 also takes 4 off the second "</d:response>". The first
        // entry is complete and is reported, the second is not.
        QTest::newRow("malformed") << multistatusAnswer(good.left(good.size() - 20)) << Fault() << 1 << QStringLiteral("ERROR");
        QTest::newRow("empty body") << multistatusAnswer(QByteArray()) << Fault() << 0 << QStringLiteral("ERROR");
        // The first href is the listed directory and is accepted; the second lies beside it. The
        // parse stops there with an error, and the entry already reported remains the only one.
        QTest::newRow("href outside the listed path")
            << multistatusAnswer(multistatus(davResponse("/remote.php/webdav/dir/", propstat("<d:getetag>\"1\"</d:getetag>"))
                   + davResponse("/remote.php/webdav/other/file", propstat("<d:getetag>\"2\"</d:getetag>"))))
            << Fault() << 1 << QStringLiteral("Invalid href");
    }
    void listingFailures()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(Fault, fault);
        QFETCH(int, entriesBefore);
        QFETCH(QString, warning);
        TestServer server;
        QVERIFY(server.start());
        server.enqueueResponse(answer, fault);
        AccountPtr account = makeAccount(server);
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(warning)));
        auto job = new LsColJob(account, QStringLiteral("dir"), nullptr);
        job->setProperties({ "getetag" });
        const Listing listing = runListing(job);
        QVERIFY(listing.ended);
        // An error ends the listing once and for all: no `done` beside it and no subfolders, so a
        // receiver cannot take a partial set of folders for the full one.
        QCOMPARE(listing.count(QStringLiteral("error")), 1);
        QCOMPARE(listing.count(QStringLiteral("done")), 0);
        QCOMPARE(listing.count(QStringLiteral("subfolders")), 0);
        QCOMPARE(listing.count(QStringLiteral("entry")), entriesBefore);
        QCOMPARE(listing.signalOrder.last(), QStringLiteral("error"));
        // The reply's own status is passed on unchanged. For a parse error or a cut body that is
        // 207, so receivers must not conclude from the status that the listing succeeded.
        QCOMPARE(listing.errorStatus, answer.status);
    }

    // The listed path named without its trailing "/" (a file, as servers name one) is
    // the listed path itself; anything else that does not start with the listed
    // path is outside it and ends the parse.
    void parserHrefsAgainstTheListedPath_data()
    {
        QTest::addColumn<QByteArray>("href");
        QTest::addColumn<QString>("expectedPath");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the path itself") << QByteArray("/dav/a/") << "/dav/a/" << true;
        QTest::newRow("the path itself without the slash") << QByteArray("/dav/a") << "/dav/a/" << true;
        QTest::newRow("a child") << QByteArray("/dav/a/b") << "/dav/a/" << true;
        // "/dav/ab" begins with "/dav/a" but not with "/dav/a/". Comparing without the final slash
        // would let the sibling in.
        QTest::newRow("a sibling sharing the prefix") << QByteArray("/dav/ab") << "/dav/a/" << false;
        QTest::newRow("the parent") << QByteArray("/dav/") << "/dav/a/" << false;
        QTest::newRow("the parent without the slash") << QByteArray("/dav") << "/dav/a/" << false;
        QTest::newRow("elsewhere") << QByteArray("/elsewhere/a") << "/dav/a/" << false;
    }
    void parserHrefsAgainstTheListedPath()
    {
        QFETCH(QByteArray, href);
        QFETCH(QString, expectedPath);
        QFETCH(bool, accepted);
        LsColXMLParser parser;
        const QByteArray body = "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>" + href
            + "</d:href><d:propstat><d:prop><d:getetag>x</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
              "</d:response></d:multistatus>";
        if (!accepted)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid href")));
        // parse() returns false as soon as an href is refused. The parser is used directly here,
        // without a job or a server, so what is tested is the path check alone.
        QCOMPARE(parser.parse(body, nullptr, expectedPath), accepted);
        // The error text repeats the refused href just as the server sent it.
        if (!accepted)
            QCOMPARE(parser.errorString(), QStringLiteral("The server's listing names an entry outside the folder: ") + QString::fromUtf8(href));
    }

    // The prefix d is used without being declared, which strict namespace processing would reject.
    // The parser is expected to take it for DAV: anyway. The listed path is given without its
    // slash here and the href with it; the two still match, and the reported name has no slash.
    void parserAcceptsAnUndeclaredDavPrefix()
    {
        LsColXMLParser parser;
        QStringList names;
        connect(&parser, &LsColXMLParser::directoryListingIterated, this, [&names](const QString &name) { names.append(name); });
        const QByteArray body = "<d:multistatus><d:response><d:href>/dav/a/</d:href>"
                                "<d:propstat><d:prop><d:getetag>x</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                                "</d:response></d:multistatus>";
        QVERIFY(parser.parse(body, nullptr, QStringLiteral("/dav/a")));
        QCOMPARE(names, QStringList { QStringLiteral("/dav/a") });
    }

    void parseEtag_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("expected");
        // Three things are removed: the weak marker W/, the -gzip suffix and the quotes, which
        // leaves abc.
        QTest::newRow("weak, compressed") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("weak, compressed, hex") << QByteArray("W/\"5f3-gzip\"") << QByteArray("5f3");
        QTest::newRow("quoted") << QByteArray("\"abc\"") << QByteArray("abc");
        QTest::newRow("bare") << QByteArray("abc") << QByteArray("abc");
        // The quotes are taken off as a pair, which leaves nothing. The lone quote in the next row
        // is not a pair, although the string both begins and ends with that character, and it has
        // to stay.
        QTest::newRow("two quotes") << QByteArray("\"\"") << QByteArray("");
        QTest::newRow("a lone quote") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("one character") << QByteArray("x") << QByteArray("x");
        // All occurrences go, not only one at the end: a-gzip-gzipb without both -gzip parts is
        // ab.
        QTest::newRow("every -gzip") << QByteArray("\"a-gzip-gzipb\"") << QByteArray("ab");
        QTest::newRow("quote on one side only") << QByteArray("\"abc") << QByteArray("\"abc");
        // The marker counts only in front of the quotes. Inside them it is part of the etag.
        QTest::newRow("W/ only at the start") << QByteArray("\"aW/b\"") << QByteArray("aW/b");
    }
    void parseEtag()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, expected);
        QCOMPARE(LNT::parseEtag(header.constData()), expected);
    }

    // A null pointer has to give an empty etag, so that a missing header can be passed in
    // directly.
    void parseEtagOfNull() { QCOMPARE(LNT::parseEtag(nullptr), QByteArray()); }

    // --- Property query and update ---

    void propfindRequestAndResult()
    {
        TestServer server;
        QVERIFY(server.start());
        server.router().on("PROPFIND", davRoot + QStringLiteral("a file"),
            multistatusAnswer(multistatus(davResponse("/remote.php/webdav/a%20file",
                propstat("<d:getetag>\"e1\"</d:getetag><d:resourcetype><d:collection/></d:resourcetype>")
                    + propstat("<lt:privatelink/>", "HTTP/1.1 404 Not Found")))));
        AccountPtr account = makeAccount(server);
        auto job = new PropfindJob(account, QStringLiteral("a file"), nullptr);
        job->setProperties({ "getetag", familyNamespaceUri + ":privatelink", siblingNamespaceUri + ":ctime" });
        QVariantMap result;
        int results = 0;
        int errors = 0;
        // The lambdas write to locals of the test through references. runToEnd() destroys the job
        // before returning, so none of them can run once those locals are gone.
        connect(job, &PropfindJob::result, this, [&](const QVariantMap &values) {
            result = values;
            ++results;
        });
        connect(job, &PropfindJob::finishedWithError, this, [&] { ++errors; });
        QVERIFY(runToEnd(job));
        QCOMPARE(results, 1);
        QCOMPARE(errors, 0);
        // The 404 property is there, with an empty text; a nested element gives no text.
        QCOMPARE(result, QVariantMap({ { "getetag", QStringLiteral("\"e1\"") }, { "privatelink", QString() }, { "resourcetype", QString() } }));

        const HttpRequest request = server.requests().first();
        QCOMPARE(request.header("Depth"), QByteArray("0"));
        QCOMPARE(request.header("Prefer"), QByteArray("return-minimal"));
        // Only DAV: is bound in the root element, unlike in the listing's request. The names from
        // the two other namespaces carry their own xmlns, although the listing has prefixes for
        // them.
        QCOMPARE(request.body,
            "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\">\n  <d:prop>\n    <d:getetag />\n    <privatelink xmlns=\""
                + familyNamespaceUri + "\" />\n    <ctime xmlns=\"" + siblingNamespaceUri + "\" />\n  </d:prop>\n</d:propfind>\n");
    }

    void propfindFailures_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("warning");
        // The redirect points back at the requested URL. It has to end as a failure with the 302
        // reported and must not be followed round and round. The log line shows the redirect
        // target, which is empty in the 404 row.
        QTest::newRow("302 to itself") << HttpResponse::redirect(302, "/remote.php/webdav/file") << Fault()
                                       << QStringLiteral("*not* successful, http result code is 302 \"/remote.php/webdav/file\"");
        QTest::newRow("404") << HttpResponse::withStatus(404) << Fault() << QStringLiteral("*not* successful, http result code is 404 \"\"");
        QTest::newRow("malformed") << multistatusAnswer("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << Fault()
                                   << QStringLiteral("XML parser error: ");
        QTest::newRow("cut mid-body") << multistatusAnswer(multistatus(davResponse("/remote.php/webdav/file", propstat("<d:getetag>1</d:getetag>"))))
                                      << Fault::cutMidBody() << QString();
    }
    void propfindFailures()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(Fault, fault);
        QFETCH(QString, warning);
        TestServer server;
        QVERIFY(server.start());
        server.router().on("PROPFIND", davRoot + QStringLiteral("file"), answer);
        // Added in the rows without a fault too: a default Fault lets the answer through as it is.
        // Applying it always means that a repeated request would be hit as well.
        server.faults().add(fault, {}, FaultInjector::Always);
        AccountPtr account = makeAccount(server);
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(warning)));
        auto job = new PropfindJob(account, QStringLiteral("file"), nullptr);
        job->setProperties({ "getetag" });
        int results = 0;
        QList<QNetworkReply *> errorReplies;
        connect(job, &PropfindJob::result, this, [&] { ++results; });
        // The pointers are kept only to be counted and compared with null. The replies must not be
        // used after runToEnd(), when the job is already gone.
        connect(job, &PropfindJob::finishedWithError, this, [&](QNetworkReply *reply) { errorReplies.append(reply); });
        QVERIFY(runToEnd(job));
        QCOMPARE(results, 0);
        QCOMPARE(errorReplies.size(), 1);
        QVERIFY(errorReplies.first() != nullptr);
    }

    void proppatchRequest()
    {
        TestServer server;
        QVERIFY(server.start());
        // The server refuses the property inside its 207: the job does not look.
        server.router().on("PROPPATCH", davRoot + QStringLiteral("file"),
            multistatusAnswer(multistatus(davResponse("/remote.php/webdav/file",
                propstat("<lt:favorite/>", "HTTP/1.1 403 Forbidden")))));
        AccountPtr account = makeAccount(server);
        auto job = new ProppatchJob(account, QStringLiteral("file"), nullptr);
        // The map sorts by key, so the request's order does not depend on the order of insertion.
        // The entries are inserted out of order here to show that.
        QMap<QByteArray, QByteArray> properties;
        properties.insert("zeta", "last");
        properties.insert(familyNamespaceUri + ":favorite", "1");
        // The value goes into the XML unchanged, so whoever calls the job has to escape it. If the
        // job escaped it again, the body would contain "&amp;lt;".
        properties.insert("Alpha", "&lt;first&gt;");
        job->setProperties(properties);
        int successes = 0;
        int errors = 0;
        connect(job, &ProppatchJob::success, this, [&] { ++successes; });
        connect(job, &ProppatchJob::finishedWithError, this, [&] { ++errors; });
        QVERIFY(runToEnd(job));
        QCOMPARE(successes, 1);
        QCOMPARE(errors, 0);
        const HttpRequest request = server.requests().first();
        QCOMPARE(request.verb, QByteArray("PROPPATCH"));
        // Byte order of the names: "A" < "h" < "z"; a plain name is in no namespace.
        QCOMPARE(request.body,
            "<?xml version=\"1.0\" ?>\n<d:propertyupdate xmlns:d=\"DAV:\">\n  <d:set><d:prop>\n"
            "    <Alpha>&lt;first&gt;</Alpha>\n"
            "    <favorite xmlns=\"" + familyNamespaceUri + "\" >1</favorite>\n"
            "    <zeta>last</zeta>\n"
            "  </d:prop></d:set>\n</d:propertyupdate>\n");
    }

    // No properties are set, which draws a warning but does not stop the request: it still reaches
    // the server and gets the 423. Both messages have to appear, the warning and the report of the
    // failed status.
    void proppatchFailure()
    {
        TestServer server;
        QVERIFY(server.start());
        server.router().on("PROPPATCH", davRoot + QStringLiteral("file"), HttpResponse::withStatus(423));
        AccountPtr account = makeAccount(server);
        QTest::ignoreMessage(QtWarningMsg, "Proppatch with no properties!");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^\\*not\\* successful, http result code is 423")));
        auto job = new ProppatchJob(account, QStringLiteral("file"), nullptr);
        int successes = 0;
        int errors = 0;
        connect(job, &ProppatchJob::success, this, [&] { ++successes; });
        connect(job, &ProppatchJob::finishedWithError, this, [&] { ++errors; });
        QVERIFY(runToEnd(job));
        QCOMPARE(successes, 0);
        QCOMPARE(errors, 1);
    }

    // --- Directory creation ---

    void mkcolCreationTime_data()
    {
        QTest::addColumn<qint64>("creationTime");
        QTest::addColumn<QByteArray>("expectedHeader");
        QTest::newRow("0: none") << qint64(0) << QByteArray();
        // The job treats this value like 0 and leaves the header out.
        QTest::newRow("443779200: none") << qint64(443779200) << QByteArray();
        QTest::newRow("1700000000") << qint64(1700000000) << QByteArray("1700000000");
    }
    void mkcolCreationTime()
    {
        QFETCH(qint64, creationTime);
        QFETCH(QByteArray, expectedHeader);
        TestServer server;
        QVERIFY(server.start());
        server.router().on("MKCOL", davRoot + QStringLiteral("new dir"), HttpResponse::withStatus(201));
        AccountPtr account = makeAccount(server);
        auto job = new MkColJob(account, QStringLiteral("new dir"), nullptr);
        // The field has to be set before the job is started, since the header is built when the
        // request is sent.
        job->_creationTime = creationTime;
        QVERIFY(runToEnd(job));
        const HttpRequest request = server.requests().first();
        QCOMPARE(request.verb, QByteArray("MKCOL"));
        // Presence and value are checked separately. A missing header and one with an empty value
        // would both compare equal to an empty byte array.
        QCOMPARE(request.hasHeader("x-lt-ctime"), !expectedHeader.isEmpty());
        QCOMPARE(request.header("x-lt-ctime"), expectedHeader);
        QCOMPARE(request.header("Prefer"), QByteArray("return-minimal"));
        // Sent explicitly although there is no body.
        QCOMPARE(request.header("Content-Length"), QByteArray("0"));
        QVERIFY(request.body.isEmpty());
    }

    void mkcolPassesTheOutcomeOn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QNetworkReply::NetworkError>("expectedError");
        // The job's final signal carries Qt's error code for the status and makes no success or
        // failure of its own out of it. A caller can thus tell an existing directory (405) from a
        // conflict (409).
        QTest::newRow("201") << 201 << QNetworkReply::NoError;
        QTest::newRow("405") << 405 << QNetworkReply::ContentOperationNotPermittedError;
        QTest::newRow("409") << 409 << QNetworkReply::ContentConflictError;
    }
    void mkcolPassesTheOutcomeOn()
    {
        QFETCH(int, status);
        QFETCH(QNetworkReply::NetworkError, expectedError);
        TestServer server;
        QVERIFY(server.start());
        server.router().on("MKCOL", QStringLiteral("/uploads/alice/7"), HttpResponse::withStatus(status));
        AccountPtr account = makeAccount(server);
        // An upload directory: an absolute URL, with headers of the caller's that
        // replace the job's own of the same name.
        auto job = new MkColJob(account, server.url(QStringLiteral("/uploads/alice/7")),
            { { "Prefer", "return-representation" }, { "Destination", "/remote.php/dav/files/alice/big" } }, nullptr);
        job->_creationTime = 1700000000;
        QList<QNetworkReply::NetworkError> errors;
        int replyStatus = 0;
        // The reply is still there while the signal is being delivered, so the HTTP status can be
        // read from it here and not later.
        connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this, [&](QNetworkReply::NetworkError error) {
            errors.append(error);
            replyStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        });
        QVERIFY(runToEnd(job));
        // Comparing the whole list checks the count along with the value: a second `finished`
        // would make it longer.
        QCOMPARE(errors, QList<QNetworkReply::NetworkError> { expectedError });
        QCOMPARE(replyStatus, status);
        const HttpRequest request = server.requests().first();
        QCOMPARE(request.header("Prefer"), QByteArray("return-representation"));
        QCOMPARE(request.header("Destination"), QByteArray("/remote.php/dav/files/alice/big"));
        QCOMPARE(request.header("x-lt-ctime"), QByteArray("1700000000"));
    }

    void mkcolExtraContentLength()
    {
        TestServer server;
        QVERIFY(server.start());
        server.router().on("MKCOL", QStringLiteral("/uploads/alice/8"), HttpResponse::withStatus(201));
        AccountPtr account = makeAccount(server);
        // "00" can be told apart from the "0" which the job sets by itself. The list comparison
        // below shows that the caller's value replaced it and that the header was not sent twice.
        auto job = new MkColJob(account, server.url(QStringLiteral("/uploads/alice/8")), { { "Content-Length", "00" } }, nullptr);
        QVERIFY(runToEnd(job));
        QCOMPARE(server.requests().first().headerValues("Content-Length"), QList<QByteArray> { "00" });
    }

    // --- ETag request ---

    void requestEtag_data()
    {
        QTest::addColumn<QByteArray>("properties");
        QTest::addColumn<QString>("expectedEtag");
        QTest::addColumn<bool>("isCollection");
        QTest::newRow("weak and compressed") << QByteArray("<d:getetag>W/\"abc-gzip\"</d:getetag>") << QStringLiteral("abc") << false;
        // The two etags are normalised and strung together, "a" and "b" to ab, because the text of
        // repeated elements is collected.
        QTest::newRow("several are joined") << QByteArray("<d:getetag>\"a\"</d:getetag><d:getetag>\"b\"</d:getetag>") << QStringLiteral("ab")
                                            << false;
        // Stripping the quotes would leave an empty etag, which looks like none at all, so the
        // original text with its two quotes is passed on.
        QTest::newRow("empty after normalising: raw text") << QByteArray("<d:getetag>\"\"</d:getetag>") << QStringLiteral("\"\"") << false;
        // An answer without an etag is still a success: the result holds an empty string and not
        // an error. The same applies when getetag comes from another namespace.
        QTest::newRow("none") << QByteArray("<d:resourcetype/>") << QString() << false;
        QTest::newRow("getetag of another namespace") << QByteArray("<lt:getetag>\"x\"</lt:getetag>") << QString() << false;
        QTest::newRow("a folder") << QByteArray("<d:getetag>\"f\"</d:getetag><d:resourcetype><d:collection/></d:resourcetype>")
                                  << QStringLiteral("f") << true;
    }
    void requestEtag()
    {
        QFETCH(QByteArray, properties);
        QFETCH(QString, expectedEtag);
        QFETCH(bool, isCollection);
        TestServer server;
        QVERIFY(server.start());
        server.router().on("PROPFIND", davRoot + QStringLiteral("file"),
            multistatusAnswer(multistatus(davResponse("/remote.php/webdav/file", propstat(properties)))));
        AccountPtr account = makeAccount(server);
        auto job = new RequestEtagJob(account, QStringLiteral("file"), nullptr);
        QStringList signalOrder;
        QString retrieved;
        QString result;
        connect(job, &RequestEtagJob::etagRetreived, this, [&](const QString &etag) {
            signalOrder.append(QStringLiteral("retrieved"));
            retrieved = etag;
        });
        // Starts as the opposite of what is expected, so the comparison also fails when the slot
        // never runs.
        bool collection = !isCollection;
        connect(job, &RequestEtagJob::finishedWithResult, this, [&, job](const Result<QString, HttpError> &etag) {
            signalOrder.append(QStringLiteral("result"));
            // QVERIFY returns from the lambda and not from the test. The failure is recorded all
            // the same, and the invalid result is not dereferenced.
            QVERIFY(etag);
            result = *etag;
            collection = job->isCollection();
        });
        QVERIFY(runToEnd(job));
        // Both signals are sent on success, and etagRetreived comes first. The failure test below
        // expects only the second one.
        QCOMPARE(signalOrder, QStringList({ "retrieved", "result" }));
        QCOMPARE(retrieved, expectedEtag);
        QCOMPARE(result, expectedEtag);
        QCOMPARE(collection, isCollection);
        const HttpRequest request = server.requests().first();
        QCOMPARE(request.header("Depth"), QByteArray("0"));
        QCOMPARE(request.header("Prefer"), QByteArray("return-minimal"));
        QCOMPARE(request.body,
            QByteArray("<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\">\n  <d:prop>\n    <d:getetag/>\n"
                       "    <d:resourcetype/>\n  </d:prop>\n</d:propfind>\n"));
    }

    void requestEtagFailures_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("expectedCode");
        QTest::newRow("404") << HttpResponse::withStatus(404, "gone") << Fault() << 404;
        // Without a status line there is no HTTP code, so the error carries 0. It still has to
        // have a message, since the code alone tells the user nothing.
        QTest::newRow("no answer at all") << HttpResponse() << Fault::closeConnection() << 0;
        // The status line said 207, but the answer never arrived whole.
        QTest::newRow("207 cut mid-body")
            << multistatusAnswer(multistatus(davResponse("/remote.php/webdav/file", propstat("<d:getetag>\"abcdef\"</d:getetag>"))))
            << Fault::cutMidBody(150) << 207;
    }
    void requestEtagFailures()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(Fault, fault);
        QFETCH(int, expectedCode);
        TestServer server;
        QVERIFY(server.start());
        server.router().on("PROPFIND", davRoot + QStringLiteral("file"), answer);
        server.faults().add(fault, {}, FaultInjector::Always);
        AccountPtr account = makeAccount(server);
        auto job = new RequestEtagJob(account, QStringLiteral("file"), nullptr);
        int retrieved = 0;
        QList<HttpError> errors;
        connect(job, &RequestEtagJob::etagRetreived, this, [&] { ++retrieved; });
        connect(job, &RequestEtagJob::finishedWithResult, this, [&](const Result<QString, HttpError> &etag) {
            QVERIFY(!etag);
            errors.append(etag.error());
            // The job's own text is read while the job still exists. The error handed to the
            // receiver has to carry the same text.
            QCOMPARE(etag.error().message, job->errorString());
        });
        QVERIFY(runToEnd(job));
        QCOMPARE(retrieved, 0);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().code, expectedCode);
        QVERIFY(!errors.first().message.isEmpty());
    }

    // --- Existence probe ---

    void entityExistsAsksBelowTheAccountUrl()
    {
        TestServer server;
        QVERIFY(server.start());
        server.router().on("HEAD", QStringLiteral("/remote.php/dav"), HttpResponse::ok("x"));
        AccountPtr account = makeAccount(server);
        auto job = new EntityExistsJob(account, QStringLiteral("remote.php/dav"), nullptr);
        int status = 0;
        // `exists` hands over the reply whatever its status, so the receiver has to read the
        // status to learn whether the entity is there.
        connect(job, &EntityExistsJob::exists, this, [&status](QNetworkReply *reply) {
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        });
        QVERIFY(runToEnd(job));
        QCOMPARE(status, 200);
        QCOMPARE(server.requests().first().verb, QByteArray("HEAD"));
        QCOMPARE(server.requests().first().path(), QStringLiteral("/remote.php/dav"));
    }

    // --- Against the family's server ---

    // Create a folder, read its etag, set a property and read it back: what one job
    // writes, the next one finds, in the server's own dialect.
    void jobsTogetherAgainstTheFamilyServer()
    {
        QTemporaryDir storage;
        QVERIFY(storage.isValid());
        RemoteTree tree(storage.path());
        TestServer server;
        QVERIFY(server.start());
        DavServer dav(&server, &tree);
        dav.setCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        AccountPtr account = makeAccount(server);

        QList<int> mkcolStatus;
        // The second round asks for a folder that already exists by then. The server refuses it
        // with 405, so the two rounds together must give 201 and 405 in that order.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto mkcol = new MkColJob(account, QStringLiteral("new folder"), nullptr);
            mkcol->_creationTime = 1700000000;
            connect(mkcol, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this, [&mkcolStatus, mkcol] {
                mkcolStatus.append(mkcol->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
            });
            QVERIFY(runToEnd(mkcol));
        }
        QCOMPARE(mkcolStatus, QList<int>({ 201, 405 }));
        // Checked before the next line dereferences the result, which is null for an unknown path.
        QVERIFY(tree.find(QStringLiteral("new folder")));
        QCOMPARE(tree.find(QStringLiteral("new folder"))->creationTime, qint64(1700000000));

        auto proppatch = new ProppatchJob(account, QStringLiteral("new folder"), nullptr);
        proppatch->setProperties({ { familyNamespaceUri + ":color", "blue" } });
        int patched = 0;
        connect(proppatch, &ProppatchJob::success, this, [&patched] { ++patched; });
        QVERIFY(runToEnd(proppatch));
        QCOMPARE(patched, 1);

        // The etag is asked for after the property has been set and is compared with what the tree
        // holds now, so it does not matter whether the update changed it.
        auto etagJob = new RequestEtagJob(account, QStringLiteral("new folder"), nullptr);
        QString etag;
        connect(etagJob, &RequestEtagJob::etagRetreived, this, [&etag](const QString &value) { etag = value; });
        QVERIFY(runToEnd(etagJob));
        const RemoteTree::Entry *folder = tree.find(QStringLiteral("new folder"));
        QCOMPARE(etag, QString::fromLatin1(folder->etag));

        auto propfind = new PropfindJob(account, QStringLiteral("new folder"), nullptr);
        propfind->setProperties({ "getetag", familyNamespaceUri + ":color", familyNamespaceUri + ":fileid",
            familyNamespaceUri + ":no-such-property" });
        QVariantMap values;
        connect(propfind, &PropfindJob::result, this, [&values](const QVariantMap &result) { values = result; });
        QVERIFY(runToEnd(propfind));
        QCOMPARE(values.value(QStringLiteral("color")).toString(), QStringLiteral("blue"));
        QCOMPARE(values.value(QStringLiteral("fileid")).toString(), QString::number(folder->fileId));
        // RequestEtagJob delivers the etag without quotes, PropfindJob delivers the raw text with
        // them. The quotes are put back to compare the two.
        QCOMPARE(values.value(QStringLiteral("getetag")).toString(), QLatin1Char('"') + etag + QLatin1Char('"'));
        // The unknown property is present with an empty text, so a receiver of this job has to
        // look at the value and not only at whether the key is there.
        QVERIFY(values.contains(QStringLiteral("no-such-property")));
        QCOMPARE(values.value(QStringLiteral("no-such-property")).toString(), QString());

        // The server knows the account URL's paths too; the probe is not below WebDAV.
        auto probe = new EntityExistsJob(account, QStringLiteral("status.php"), nullptr);
        int probeStatus = 0;
        connect(probe, &EntityExistsJob::exists, this, [&probeStatus](QNetworkReply *reply) {
            probeStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        });
        QVERIFY(runToEnd(probe));
        QCOMPARE(probeStatus, 200);
    }

    // --- Every request job ends once ---

    void everyJobEndsOnce_data()
    {
        // Only the index goes through the table of test data. The entry itself contains a
        // std::function and is no registered metatype.
        QTest::addColumn<int>("kind");
        QTest::addColumn<Mishap>("mishap");
        const QList<QPair<const char *, Mishap>> mishaps {
            { "answer", Mishap::None },
            { "cut mid-body", Mishap::CutMidBody },
            { "stall, short time-out", Mishap::StallWithShortTimeout },
            { "no answer", Mishap::NoAnswer },
            { "closed connection", Mishap::ClosedConnection },
            { "401", Mishap::Unauthorized },
            { "500", Mishap::ServerError },
            { "redirect loop", Mishap::RedirectLoop },
            { "account cannot send", Mishap::AccountCannotSend },
            { "reply deleted by its owner", Mishap::ReplyDeletedByItsOwner },
        };
        const QList<RequestJobKind> kinds = requestJobKinds();
        for (int kind = 0; kind < kinds.size(); ++kind) {
            // The full product of kinds and mishaps. A new kind therefore gets the rows for all
            // the mishaps without any change here.
            for (const auto &mishap : mishaps)
                QTest::addRow("%s, %s", kinds.at(kind).name.constData(), mishap.first) << kind << mishap.second;
        }
    }
    void everyJobEndsOnce()
    {
        QFETCH(int, kind);
        QFETCH(Mishap, mishap);
        // Has to be a copy: the list returned by requestJobKinds() is a temporary and is gone at
        // the end of this statement.
        const RequestJobKind job = requestJobKinds().at(kind);
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = makeAccount(server);
        // Each request of the loop goes to the path with or without "/bounce", so no
        // redirect leads back to the URL it came from and the count ends the loop.
        server.router().setFallback([](const HttpRequest &request) {
            // "/bounce" has 7 characters, which is what is chopped off. "/x" is thus sent to
            // "/x/bounce" and that one back to "/x".
            const QByteArray target = request.target.endsWith("/bounce") ? request.target.chopped(7) : request.target + "/bounce";
            return HttpResponse::redirect(302, target);
        });
        // A stall and a missing answer only end through the job's own time-out.
        bool shortTimeout = false;
        switch (mishap) {
        case Mishap::None:
            // Bound to the verb and the path, so the success row also proves that the job asked
            // for the right thing. Anything else gets the redirect above.
            server.router().on(job.verb, job.serverPath, job.answer);
            break;
        case Mishap::CutMidBody:
            server.enqueueResponse(job.answer, Fault::cutMidBody());
            break;
        case Mishap::StallWithShortTimeout:
            server.enqueueResponse(job.answer, Fault::stallMidBody());
            shortTimeout = true;
            break;
        case Mishap::NoAnswer:
        case Mishap::ReplyDeletedByItsOwner:
            // Applied to all requests, because some jobs try again after a failure and must not
            // get an answer the second time.
            server.faults().add(Fault::noAnswer(), {}, FaultInjector::Always);
            shortTimeout = true;
            break;
        case Mishap::ClosedConnection:
            server.faults().add(Fault::closeConnection(), {}, FaultInjector::Always);
            break;
        case Mishap::Unauthorized:
            // Replaces the redirecting fallback, so the 401 holds for whatever path the job asks
            // for.
            server.router().setFallback([](const HttpRequest &) {
                return HttpResponse::withStatus(401).setHeader("WWW-Authenticate", "Basic realm=\"test\"");
            });
            break;
        case Mishap::ServerError:
            server.router().setFallback([](const HttpRequest &) { return HttpResponse::withStatus(500, "broken"); });
            break;
        case Mishap::RedirectLoop:
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Redirect loop detected!$")));
            break;
        case Mishap::AccountCannotSend:
            // The account from makeAccount() is replaced by a bare one without credentials. The
            // server keeps running so that it can be checked that no request arrived.
            account = Account::create();
            account->setUrl(server.url(QStringLiteral("/")));
            break;
        }
        // A job that logs its ending in the common words does so on every path
        // on which its own reply ends.
        if (job.endingLog != EndingLog::NotLogged && mishap != Mishap::ReplyDeletedByItsOwner)
            QTest::ignoreMessage(QtInfoMsg, QRegularExpression(endingLogPattern(job)));

        FinalSignals finalSignals;
        // std::ref is essential: without it std::function would copy the counter, and the checks
        // below would see 0 signals. The counter outlives the job because runToEnd() does not
        // return before the job is gone.
        AbstractNetworkJob *started = job.make(account, server.url(QStringLiteral("/")), std::ref(finalSignals));
        if (shortTimeout) {
            // Set before the start, so the first wait is already short. 300 ms lies far below the
            // 15 seconds that runToEnd() allows.
            started->setTimeout(300);
            // A job that sets its own time-out as it sends (the poll) gets the short one
            // once its request is out.
            connect(&server, &TestServer::requestReceived, started, [started] {
                if (started->timeoutMsec() > 300)
                    started->setTimeout(300);
            });
        }
        if (mishap == Mishap::ReplyDeletedByItsOwner) {
            // Deletes the reply when the request has reached the server, which means that the job
            // is really waiting for it. A single shot is enough: if the job sent another request,
            // its reply would be left to end through the time-out.
            connect(&server, &TestServer::requestReceived, started, [started] { delete started->reply(); },
                Qt::SingleShotConnection);
        }
        QVERIFY2(runToEnd(started), "the job did not delete itself");
        // The point of the whole table: one final signal, neither none nor two, whatever went
        // wrong.
        QCOMPARE(finalSignals.count, 1);

        // Only a good answer is a success; a HEAD answer has no body to cut or stall.
        const bool bodyless = job.verb == "HEAD" && (mishap == Mishap::CutMidBody || mishap == Mishap::StallWithShortTimeout);
        if (!bodyless)
            QCOMPARE(finalSignals.succeeded, mishap == Mishap::None);
        if (mishap == Mishap::AccountCannotSend)
            QCOMPARE(server.requests().size(), 0);
    }

    // --- The one ending ---

    void requestOfAnAccountWithoutCredentialsFailsLater()
    {
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        QTest::ignoreMessage(QtWarningMsg, "Cannot send \"MKCOL\" request without credentials");
        // Sent without a job, so the test owns the reply and has to delete it. Even though nothing
        // can be sent, the caller gets a reply object and not null.
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("MKCOL", QUrl(QStringLiteral("http://127.0.0.1:1/dir"))));
        QVERIFY(reply);
        // Whoever sent it connects first; only then does it finish.
        QVERIFY(!reply->isFinished());
        // The spy is set up after the call, which works only because the failure is reported
        // later, from the event loop. A reply that finished inside sendRawRequest() would never be
        // noticed by a caller that connects afterwards.
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.count(), 1);
        QVERIFY(reply->error() != QNetworkReply::NoError);
        // The verb and the URL have to be readable from the failed reply as well, since the log
        // and the error texts need them.
        QCOMPARE(requestVerb(*reply), QByteArray("MKCOL"));
        QCOMPARE(reply->request().url(), QUrl(QStringLiteral("http://127.0.0.1:1/dir")));
    }

    void reentrantEndingIsIgnored()
    {
        TestServer server;
        QVERIFY(server.start());
        server.router().setFallback([](const HttpRequest &) { return HttpResponse::ok("x"); });
        AccountPtr account = makeAccount(server);
        auto job = new SimpleNetworkJob(account, "GET", server.url(QStringLiteral("/a")), QNetworkRequest(), nullptr);
        // Shorter than the 400 ms which the receiver below spends in its nested event loop. A
        // timer restarted there has time to fire while the final signal is still being delivered.
        job->setTimeout(200);
        int endings = 0;
        // A receiver that aborts the finished reply and lets account activity restart
        // the job's timer, holding the event loop until that time-out is due, does
        // not make the job end twice.
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&endings, account](QNetworkReply *reply) {
            // Counted first, before anything that could make the job end again, so a second ending
            // from inside this slot would raise the count to 2.
            ++endings;
            reply->abort();
            emit account->propagatorNetworkActivity();
            QTest::qWait(400);
        });
        QVERIFY(runToEnd(job));
        QCOMPARE(endings, 1);
    }

    void jobWhoseReplyVanishedStillEnds()
    {
        TestServer server;
        QVERIFY(server.start());
        server.faults().add(Fault::noAnswer(), {}, FaultInjector::Always);
        AccountPtr account = makeAccount(server);
        auto job = new LsColJob(account, QStringLiteral("dir"), nullptr);
        job->setProperties({ "getetag" });
        // With its reply deleted the job gets no `finished` from it any more, so this time-out is
        // what brings it to an end.
        job->setTimeout(300);
        int errors = 0;
        QString errorText;
        connect(job, &LsColJob::finishedWithError, this, [&](QNetworkReply *reply) {
            ++errors;
            // A receiver may rely on getting a reply object even though the original one has been
            // deleted, since receivers such as runListing() read the status from it without
            // checking.
            QVERIFY(reply);
            errorText = job->errorString();
        });
        // Someone else deletes the reply while the request is on its way.
        connect(&server, &TestServer::requestReceived, this, [job] { delete job->reply(); }, Qt::SingleShotConnection);
        QVERIFY(runToEnd(job));
        QCOMPARE(errors, 1);
        // The text names the time-out that was set above, so the 300 has to change along with it.
        QCOMPARE(errorText, QStringLiteral("Connection timed out: the server sent nothing for 300 milliseconds"));
    }
};

// The class with Q_OBJECT is defined in this .cpp and not in a header, so its generated moc code
// has to be included below, after the class is complete.
QTEST_MAIN(TestWebDavJobs)
#include "testwebdavjobs.moc"
