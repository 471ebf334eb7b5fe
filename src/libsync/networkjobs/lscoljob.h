#pragma once

#include "abstractnetworkjob.h"

#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QStringList>

namespace LNT {

Q_DECLARE_LOGGING_CATEGORY(lcLsColJob)

/// Turns one WebDAV multistatus body into signals, in a single streaming pass
/// without a document tree. Lives for one parse.
class NIMBRASYNC_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    LsColXMLParser() = default;

    /// Emits directoryListingIterated() per response, then, when the whole body is a
    /// multistatus answer, directoryListingSubfolders() and finishedWithoutError()
    /// and returns true. Returns false for malformed XML, a body without multistatus
    /// element, or an href that does not start with `expectedPath` (fully decoded);
    /// the entries before the fault have been reported by then. The listed path
    /// itself spelled without the trailing "/" of `expectedPath` is no such href: a
    /// server names a file that way when the listed path is one. `sizes` (may be
    /// null) receives the integer "size" property of each entry by its href.
    bool parse(const QByteArray &xml, QHash<QString, qint64> *sizes, const QString &expectedPath);
    /// After parse() returned false: what was wrong with the answer, for the user.
    QString errorString() const { return _errorString; }

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    /// Declared for symmetry with LsColJob; the parser never emits it.
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    QString _errorString;
};

/// Lists one directory of the server: a PROPFIND of depth 1 for the properties
/// the caller names. Every entry of the answer, the directory itself first as the
/// server sends it, reaches directoryListingIterated() with the properties of its
/// 200 propstat, keyed by local name. Exactly one of finishedWithError() and
/// finishedWithoutError() ends a started job, which then deletes itself.
class NIMBRASYNC_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// Lists `path` below the account's WebDAV URL.
    LsColJob(AccountPtr account, const QString &path, QObject *parent);
    /// Lists an absolute URL.
    LsColJob(AccountPtr account, const QUrl &url, QObject *parent);

    /// The names to ask for, in this order: a plain name is a property of "DAV:",
    /// otherwise the namespace URI, ":" and the local name, for example
    /// familyNamespaceUri + ":size". Set before start().
    void setProperties(QList<QByteArray> properties) { _properties = properties; }
    QList<QByteArray> properties() const { return _properties; }

    /// The integer "size" property of each listed entry by its decoded href, filled
    /// while the answer is parsed; valid until the job is deleted.
    const QHash<QString, qint64> &sizes() const { return _sizes; }
    /// When a 207 answer could not be read as a listing: what was wrong with it
    /// (the reply itself reports no error then). Empty otherwise.
    QString listingErrorString() const { return _listingErrorString; }

signals:
    /// After a successful parse: the hrefs of all collections, with their trailing "/".
    void directoryListingSubfolders(const QStringList &items);
    /// Once per response entry, in document order: the decoded href without one
    /// trailing "/", and the properties of its 200 propstat by local name.
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    /// The listing failed: read status, error and text from the reply and errorString().
    void finishedWithError(QNetworkReply *reply);
    /// The whole answer was parsed.
    void finishedWithoutError();

protected:
    void startRequest() override;

private slots:
    bool finished() override;

private:
    QHash<QString, qint64> _sizes;
    QString _listingErrorString;
    QList<QByteArray> _properties;
    QUrl _url;
};

} // namespace LNT
