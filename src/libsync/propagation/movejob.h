#pragma once

// The WebDAV MOVE request.

#include "abstractnetworkjob.h"

#include <QMap>

namespace LNT {

/// Moves or renames one resource on the server. The destination is a path
/// below the server's URL, sent percent-encoded in "Destination". The caller
/// reads the outcome from the job's reply when finishedSignal() arrives; the
/// job deletes itself afterwards.
class NIMBRASYNC_EXPORT MoveJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// What the server is to do when something already stands at the destination.
    enum class ExistingDestination {
        /// Send no "Overwrite": a WebDAV server replaces the destination.
        Replace,
        /// Send "Overwrite: F": the server refuses with 412 and keeps both.
        Keep,
    };

    /// MOVE of a path below the account's WebDAV URL to `destination`.
    MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent = nullptr);
    /// MOVE of exactly this URL, with further request headers (set in key
    /// order; a "Destination" among them replaces the computed one).
    MoveJob(AccountPtr account, const QUrl &url, const QString &destination, QMap<QByteArray, QByteArray> extraHeaders,
        QObject *parent = nullptr);

    /// Default: Replace. Set before start().
    void setExistingDestination(ExistingDestination existingDestination) { _existingDestination = existingDestination; }

signals:
    /// Once per job, whatever the outcome.
    void finishedSignal();

protected:
    void startRequest() override;
    bool finished() override;

private:
    QString _destination;
    QUrl _url;
    QMap<QByteArray, QByteArray> _extraHeaders;
    ExistingDestination _existingDestination = ExistingDestination::Replace;
};

} // namespace LNT
