/*
 * Lists one server folder with a PROPFIND request and hands over its children as RemoteInfo
 * entries, or an error. Entries arrive one at a time: the folder's own goes to
 * handleDirectoryItself, the others are checked to be direct children and collected. Since the
 * folder's own entry may come at any position, whatever depends on it waits for the end of the
 * listing. Both ends of the request go through finish, which emits the result once and lets the
 * object go.
 */
#include "discoverysingledirectoryjob.h"

#include "account.h"
#include "checksums.h"
#include "davnamespaces.h"
#include "lscoljob.h"
#include "parseetag.h"
#include "tidel.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace LNT {

namespace {

    Q_LOGGING_CATEGORY(lcRemoteListing, "sync.discoveryphase", QtInfoMsg)

    const QChar slash = QLatin1Char('/');

    QString withoutTrailingSlash(QString path)
    {
        // Removes one slash at most. The path "/" becomes empty, and childName still works with
        // that, as it adds the slash back before comparing.
        if (path.endsWith(slash))
            path.chop(1);
        return path;
    }

    /// The one segment below `directory` that `href` names, or a null string
    /// when `href` is not a usable child of it.
    QString childName(const QString &href, const QString &directory)
    {
        // In the directory /dav/A, the href /dav/A/B/ gives B. /dav/AB fails the prefix test
        // because of the slash, and /dav/A/B/C is refused below because its rest still holds one.
        const QString child = withoutTrailingSlash(href);
        if (!child.startsWith(directory + slash))
            return QString();
        const QString name = child.mid(directory.size() + 1);
        // The name is later used as one part of a path, where "." and ".." would mean the folder
        // itself or its parent. An empty rest is no name either.
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(slash)
            || name.contains(QChar(0)))
            return QString();
        return name;
    }

    /// Fills `info` from the properties in ascending order of their names, so
    /// that "share-types" and "zsync" add to the permissions already read.
    void propertyMapToRemoteInfo(const QMap<QString, QString> &properties, RemoteInfo &info)
    {
        for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
            const QString &property = it.key();
            const QString &value = it.value();
            if (property == QLatin1String("resourcetype")) {
                info.isDirectory = value.contains(QLatin1String("collection"));
            } else if (property == QLatin1String("ctime")) {
                bool ok = false;
                const uint seconds = value.toUInt(&ok);
                // Text that is no number, is negative or does not fit 32 bits counts as 0.
                info.creationTime = ok ? qint64(seconds) : 0;
            } else if (property == QLatin1String("getlastmodified")) {
                info.modtime = lt_httpdate_parse(value.toUtf8().constData());
            } else if (property == QLatin1String("getcontentlength")) {
                bool ok = false;
                const qint64 size = value.toLongLong(&ok);
                // A length that cannot be read, or a negative one, becomes 0, so later code never
                // meets a negative size from here.
                info.size = ok && size >= 0 ? size : 0;
            } else if (property == QLatin1String("getetag")) {
                info.etag = Utility::normalizeEtag(value.toUtf8());
            } else if (property == QLatin1String("id")) {
                info.fileId = value.toUtf8();
            } else if (property == QLatin1String("downloadURL")) {
                info.directDownloadUrl = value;
            } else if (property == QLatin1String("dDC")) {
                info.directDownloadCookies = value;
            } else if (property == QLatin1String("permissions")) {
                info.remotePerm = RemotePermissions::fromServerString(value);
            } else if (property == QLatin1String("checksums")) {
                info.checksumHeader = findBestChecksum(value.toUtf8());
            } else if (property == QLatin1String("share-types") && !value.isEmpty()) {
                // Permissions that did not arrive stay null, rather than turning into a set that
                // holds just this one flag.
                if (!info.remotePerm.isNull())
                    info.remotePerm.setPermission(RemotePermissions::PermShared);
                else
                    qCWarning(lcRemoteListing) << "Server returned a share type, but no permissions?";
            } else if (property == QLatin1String("zsync") && value.toUtf8() == "true") {
                if (!info.remotePerm.isNull())
                    info.remotePerm.setPermission(RemotePermissions::PermLetterZ);
                else
                    qCWarning(lcRemoteListing) << "Server returned no permissions";
            }
        }
    }

    QString notXmlText()
    {
        return DiscoverySingleDirectoryJob::tr("Server error: PROPFIND reply is not XML formatted!");
    }

} // namespace

DiscoverySingleDirectoryJob::DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path,
    QObject *parent)
    : QObject(parent)
    , _path(path)
    , _account(account)
{
    // Qt needs the type registered to carry the result through a queued connection.
    qRegisterMetaType<HttpResult<QList<RemoteInfo>>>();
}

void DiscoverySingleDirectoryJob::start()
{
    auto *job = new LsColJob(_account, _path, this);

    QList<QByteArray> properties {
        "resourcetype",
        "getlastmodified",
        siblingNamespaceUri + ":ctime",
        "getcontentlength",
        "getetag",
        familyNamespaceUri + ":id",
        familyNamespaceUri + ":downloadURL",
        familyNamespaceUri + ":permissions",
    };
    // Only the listing of the root asks for the fingerprint, so other folders normally report
    // none.
    if (_isRootPath)
        properties << familyNamespaceUri + ":data-fingerprint";
    if (_account->serverVersionInt() >= Account::makeServerVersion(10, 0, 0))
        properties << familyNamespaceUri + ":share-types";
    job->setProperties(properties);

    connect(job, &LsColJob::directoryListingIterated, this,
        &DiscoverySingleDirectoryJob::directoryListingIteratedSlot);
    connect(job, &LsColJob::finishedWithError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot);
    connect(job, &LsColJob::finishedWithoutError, this,
        &DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot);
    job->start();
    _listingJob = job;
}

void DiscoverySingleDirectoryJob::abort()
{
    // Before the request has a reply there is nothing to abort, and the call does nothing.
    if (_listingJob && _listingJob->reply())
        _listingJob->reply()->abort();
}

QString DiscoverySingleDirectoryJob::listedPath()
{
    // Worked out at the first entry and then kept, so that all entries of one listing are compared
    // with the same path.
    if (!_listedPath.isNull())
        return _listedPath;
    // The hrefs are compared with what the request really went to, which is
    // also what the parser accepts them against (after a redirect, too).
    QUrl url;
    if (_listingJob && _listingJob->reply())
        url = _listingJob->reply()->request().url();
    else
        url = Utility::concatUrlPath(_account->davUrl(), _path);
    _listedPath = withoutTrailingSlash(url.path(QUrl::FullyDecoded));
    return _listedPath;
}

void DiscoverySingleDirectoryJob::directoryListingIteratedSlot(
    const QString &file, const QMap<QString, QString> &properties)
{
    const QString directory = listedPath();
    // Only the first match is the folder itself. A repeated one goes on to childName, which finds
    // no segment below the directory and has it skipped with a warning.
    if (!_directorySeen && withoutTrailingSlash(file) == directory) {
        handleDirectoryItself(properties);
        return;
    }

    const QString name = childName(file, directory);
    if (name.isNull()) {
        qCWarning(lcRemoteListing) << "Skipping an entry that is not a child of" << directory << ":" << file;
        return;
    }

    RemoteInfo info;
    info.name = name;
    propertyMapToRemoteInfo(properties, info);
    // Settled after the properties are read: "getcontentlength" sorts before "resourcetype", so it
    // is not yet known to be a folder when the size is filled in.
    if (info.isDirectory)
        info.size = 0;
    _entries.append(info);
}

void DiscoverySingleDirectoryJob::handleDirectoryItself(const QMap<QString, QString> &properties)
{
    _directorySeen = true;
    const auto resourceType = properties.constFind(QStringLiteral("resourcetype"));
    // Only a resource type that is present and names no collection marks a file. When the property
    // is missing, the path is still taken for a folder.
    if (resourceType != properties.constEnd() && !resourceType->contains(QLatin1String("collection")))
        _listedPathIsFile = true;
    const auto permissions = properties.constFind(QStringLiteral("permissions"));
    if (permissions != properties.constEnd()) {
        const RemotePermissions directoryPermissions = RemotePermissions::fromServerString(*permissions);
        emit firstDirectoryPermissions(directoryPermissions);
        // Only noted here, since children may already be collected or still to come;
        // lsJobFinishedWithoutErrorSlot applies it to all of them.
        _isMountedStorage = directoryPermissions.hasPermission(RemotePermissions::PermMounted);
    }
    const auto fingerprint = properties.constFind(QStringLiteral("data-fingerprint"));
    if (fingerprint != properties.constEnd()) {
        _dataFingerprint = fingerprint->toUtf8();
        // DiscoveryPhase::recordDataFingerprint ignores empty values, so an empty fingerprint
        // needs a text of its own to be told from none.
        if (_dataFingerprint.isEmpty())
            _dataFingerprint = "[empty]";
    }
    const auto etag = properties.constFind(QStringLiteral("getetag"));
    if (etag != properties.constEnd() && _firstEtag.isEmpty())
        _firstEtag = QString::fromUtf8(parseEtag(etag->toUtf8().constData()));
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot()
{
    if (!_directorySeen) {
        // No entry for the directory itself: not an answer to this listing.
        finish(HttpError { 0, notXmlText() });
        return;
    }
    if (_listedPathIsFile) {
        // Taken for a folder, a file would look empty, and everything here would
        // be uploaded below its name.
        QString path = withoutTrailingSlash(_path);
        if (!path.startsWith(slash))
            path.prepend(slash);
        finish(HttpError { 0, tr("\"%1\" is a file on the server, not a folder").arg(path) });
        return;
    }
    if (_isMountedStorage) {
        // Below external storage every mount counts as mounted below it. Done
        // here because the directory's own entry may come last.
        for (RemoteInfo &info : _entries) {
            if (info.remotePerm.hasPermission(RemotePermissions::PermMounted)) {
                // The flag is swapped, not added to. DiscoveryPhase::checkSelectiveSyncNewFolder
                // asks about folders that carry PermMounted, so with it left on, each folder
                // inside the storage would count as new external storage of its own.
                info.remotePerm.unsetPermission(RemotePermissions::PermMounted);
                info.remotePerm.setPermission(RemotePermissions::PermMountedBelow);
            }
        }
    }
    // Emitted before the result and only on success. It is empty when the folder's entry brought
    // no etag.
    emit etag(_firstEtag);
    finish(_entries);
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot(QNetworkReply *reply)
{
    if (!reply) {
        finish(HttpError { 0, notXmlText() });
        return;
    }
    // Without an HTTP answer, as when the connection failed, the attribute is missing and the code
    // is 0.
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    QString message = reply->errorString();
    qCWarning(lcRemoteListing) << "LSCOL job error" << message << httpCode << reply->error();
    // The transfer itself went well but the content type is not the expected one, for instance an
    // HTML page sent in place of the listing.
    const bool answeredWithoutXml = reply->error() == QNetworkReply::NoError
        && !contentType.contains(QLatin1String("application/xml; charset=utf-8"));
    const QString listingError = _listingJob ? _listingJob->listingErrorString() : QString();
    // The order matters, as more than one case can hold. A timeout comes first, then an answer
    // that is not XML, then the listing's own error text. A plain failure such as a 503 matches
    // none of them and keeps the reply's text.
    if (_listingJob && _listingJob->timedOut())
        message = _listingJob->errorString(); // the reply's own text would be "Operation canceled"
    else if (answeredWithoutXml)
        message = notXmlText();
    else if (reply->error() == QNetworkReply::NoError && !listingError.isEmpty())
        message = listingError; // Qt's own text would be "Unknown error"
    finish(HttpError { httpCode, message });
}

void DiscoverySingleDirectoryJob::finish(const HttpResult<QList<RemoteInfo>> &result)
{
    // Listeners get one result at most: a second end of the request, arriving before the deferred
    // deletion, is dropped.
    if (_isFinished)
        return;
    _isFinished = true;
    emit finished(result);
    // Deferred, because this runs inside a signal of the listing job, which is a child of this
    // object.
    deleteLater();
}

} // namespace LNT
