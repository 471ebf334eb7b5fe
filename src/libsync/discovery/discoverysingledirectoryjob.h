#pragma once

// Lists one server directory for discovery: one PROPFIND of depth 1, turned
// into a `RemoteInfo` per child, plus the permissions, etag and (for the sync
// root) data fingerprint of the directory itself.

#include "accountfwd.h"
#include "httperror.h"
#include "nimbrasynclib.h"
#include "remotepermissions.h"
#include "result.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkReply;

namespace LNT {

class LsColJob;

/// A value, or why the server gave none.
template <typename T>
using HttpResult = Result<T, HttpError>;

/// One server entry as discovery sees it. A null `name` stands for "no server
/// entry".
struct RemoteInfo
{
    QString name; // one path segment: never empty, ".", ".." or holding "/" or NUL
    QByteArray etag; // normalised
    QByteArray fileId;
    QByteArray checksumHeader; // the best checksum the server offers; empty when none
    RemotePermissions remotePerm; // null when the server sent none
    qint64 creationTime = 0; // seconds since the epoch; 0 when unknown
    qint64 modtime = 0; // seconds since the epoch; 0 when unknown
    qint64 size = -1; // -1 when the server sent no length; 0 for directories
    bool isDirectory = false;
    QString directDownloadUrl;
    QString directDownloadCookies;
};

/// Lists `path` (below the account's WebDAV root) for the directory job that
/// owns it. Each started listing ends with exactly one `finished`, after which
/// the object deletes itself; nothing is emitted once its parent deleted it.
///
/// The directory itself is the answer entry whose href is the listed path,
/// wherever it stands in the answer. Only an entry exactly one level below the
/// listed path, whose name is a usable segment, becomes a `RemoteInfo`; any
/// other entry is skipped with a warning, so a server cannot name a path
/// outside the listed directory.
class NIMBRASYNC_EXPORT DiscoverySingleDirectoryJob : public QObject
{
    Q_OBJECT

public:
    DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);

    /// The listing of the sync root also asks for the data fingerprint. Set
    /// before `start()`.
    void setIsRootPath(bool isRootPath) { _isRootPath = isRootPath; }
    bool isRootPath() const { return _isRootPath; }

    void start();
    /// Aborts the request in flight; the listing then ends with an error.
    void abort();

    /// The root's data fingerprint: "[empty]" when the server sent an empty
    /// one, empty when it sent none or was not asked.
    QByteArray dataFingerprint() const { return _dataFingerprint; }

signals:
    /// The permissions of the listed directory, when its entry carries them.
    void firstDirectoryPermissions(LNT::RemotePermissions permissions);
    /// The listed directory's etag, just before a successful `finished`.
    void etag(const QString &etag);
    void finished(const LNT::HttpResult<QList<LNT::RemoteInfo>> &result);

private slots:
    void directoryListingIteratedSlot(const QString &file, const QMap<QString, QString> &properties);
    void lsJobFinishedWithoutErrorSlot();
    void lsJobFinishedWithErrorSlot(QNetworkReply *reply);

private:
    /// The decoded path of the listed URL without a trailing "/", as the
    /// request went out; fixed once the answer arrives.
    QString listedPath();
    void handleDirectoryItself(const QMap<QString, QString> &properties);
    void finish(const HttpResult<QList<RemoteInfo>> &result);

    QList<RemoteInfo> _entries;
    QString _path;
    QString _firstEtag;
    AccountPtr _account;
    bool _directorySeen = false;
    bool _listedPathIsFile = false; ///< the server's entry for the listed path is no collection
    bool _isRootPath = false;
    bool _isMountedStorage = false;
    bool _isFinished = false;
    QPointer<LsColJob> _listingJob;
    QByteArray _dataFingerprint;
    QString _listedPath;
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::RemoteInfo)
Q_DECLARE_METATYPE(LNT::HttpResult<QList<LNT::RemoteInfo>>)
