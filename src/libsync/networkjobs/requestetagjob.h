#pragma once

#include "abstractnetworkjob.h"
#include "httperror.h"
#include "result.h"

namespace LNT {

/// Asks the server for the ETag of one resource (a PROPFIND of depth 0 for
/// getetag and resourcetype). On a 207 answer it emits etagRetreived() and then
/// finishedWithResult() with the normalised ETag (empty when the answer holds
/// none); on any other outcome only finishedWithResult() with an HttpError
/// (status 0 when no answer came). Then it deletes itself.
class NIMBRASYNC_EXPORT RequestEtagJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// `path` is below the account's WebDAV URL.
    RequestEtagJob(AccountPtr account, const QString &path, QObject *parent);

    /// Whether the 207 answer named the resource a collection (a folder); read
    /// it when finishedWithResult() carries an ETag.
    bool isCollection() const { return _isCollection; }

signals:
    void etagRetreived(const QString &etag);
    /// The final signal.
    void finishedWithResult(const LNT::Result<QString, LNT::HttpError> &etag);

protected:
    void startRequest() override;

private slots:
    bool finished() override;

private:
    bool _isCollection = false;
};

} // namespace LNT
