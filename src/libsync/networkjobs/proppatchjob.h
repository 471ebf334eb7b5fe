#pragma once

#include "abstractnetworkjob.h"

#include <QMap>

namespace LNT {

/// Sets WebDAV properties of one resource (a PROPPATCH). A 207 answer counts as
/// success whatever it says per property. Ends with exactly one of success() and
/// finishedWithError(), then deletes itself. Offered to the host program.
class NIMBRASYNC_EXPORT ProppatchJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// `path` is below the account's WebDAV URL.
    ProppatchJob(AccountPtr account, const QString &path, QObject *parent);

    /// Name -> value. A name is a namespace URI, ":" and the local name, or a plain
    /// name in no namespace (not "DAV:"). Values go into the body unchanged, so they
    /// must be valid XML character data. Sent in the byte order of the names.
    void setProperties(QMap<QByteArray, QByteArray> properties) { _properties = properties; }
    QMap<QByteArray, QByteArray> properties() const { return _properties; }

signals:
    void success();
    /// Read status and error text from the job's reply() and errorString().
    void finishedWithError();

protected:
    void startRequest() override;

private slots:
    bool finished() override;

private:
    QMap<QByteArray, QByteArray> _properties;
};

} // namespace LNT
