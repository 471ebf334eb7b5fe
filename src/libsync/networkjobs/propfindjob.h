#pragma once

#include "abstractnetworkjob.h"

#include <QList>
#include <QVariantMap>

namespace LNT {

/// Reads chosen WebDAV properties of one resource (a PROPFIND of depth 0) and hands
/// them over as one map by local name. Properties the server reports as not found
/// are present with an empty text. Ends with exactly one of result() and
/// finishedWithError(), then deletes itself.
class NIMBRASYNC_EXPORT PropfindJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// `path` is below the account's WebDAV URL.
    PropfindJob(AccountPtr account, const QString &path, QObject *parent);

    /// Plain names are properties of "DAV:"; others are the namespace URI, ":" and
    /// the local name. Set before start().
    void setProperties(QList<QByteArray> properties) { _properties = properties; }
    QList<QByteArray> properties() const { return _properties; }

signals:
    /// The properties found, by local name, each a QString.
    void result(const QVariantMap &values);
    /// The query failed; the job always passes its reply (the default only allows
    /// connecting the form without argument).
    void finishedWithError(QNetworkReply *reply = nullptr);

protected:
    void startRequest() override;

private slots:
    bool finished() override;

private:
    QList<QByteArray> _properties;
};

} // namespace LNT
