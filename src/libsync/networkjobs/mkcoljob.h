#pragma once

#include "abstractnetworkjob.h"

#include <QMap>

namespace LNT {

/// Creates one remote directory (MKCOL) and passes on the reply's network error;
/// it does not judge the status itself (read it from reply()). Ends with exactly one
/// finished(QNetworkReply::NetworkError), then deletes itself.
///
/// The signal shares its name with the virtual finished() of the base job: connect
/// it with qOverload<QNetworkReply::NetworkError>(&MkColJob::finished).
class NIMBRASYNC_EXPORT MkColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// Directory `path` below the account's WebDAV URL.
    MkColJob(AccountPtr account, const QString &path, QObject *parent);
    /// Directory at an absolute URL. `extraHeaders` are added in key order and replace
    /// the defaults ("Prefer", "Content-Length", "x-lt-ctime") of the same name.
    MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent);

    /// Creation time of the directory in seconds since the epoch, sent as
    /// "x-lt-ctime" when it is a valid creation date. Set before start().
    qint64 _creationTime = 0;

signals:
    /// NoError when the directory was created.
    void finished(QNetworkReply::NetworkError error);

protected:
    void startRequest() override;

private slots:
    bool finished() override;

private:
    QUrl _url;
    QMap<QByteArray, QByteArray> _extraHeaders;
};

} // namespace LNT
