#pragma once

#include "nimbrasynclib.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QVariantMap>

namespace LNT {

/// A read-only, typed view of the capabilities the server publishes (the OCS
/// capabilities object converted to a variant map). Every accessor looks its key
/// path up when called and answers a fixed value when the key is absent; a level
/// that is not an object counts as empty.
class NIMBRASYNC_EXPORT Capabilities
{
public:
    Capabilities(const QVariantMap &capabilities);

    bool shareAPI() const;
    bool sharePublicLink() const;
    bool sharePublicLinkAllowUpload() const;
    bool sharePublicLinkSupportsUploadOnly() const;
    bool sharePublicLinkEnforcePassword() const;
    bool sharePublicLinkDefaultExpire() const;
    int sharePublicLinkDefaultExpireDateDays() const;
    bool sharePublicLinkEnforceExpireDate() const;
    bool sharePublicLinkMultiple() const;
    bool shareResharing() const;
    bool notificationsAvailable() const;

    QList<QByteArray> supportedChecksumTypes() const;
    QByteArray preferredUploadChecksumType() const;
    /// The preferred type, else the first supported one, else empty.
    QByteArray uploadChecksumType() const;

    /// The newer upload protocol (upload directories). "LANTERNA_CHUNKING_NG" set to
    /// "0" or "1" overrides the server.
    bool chunkingNg() const;
    bool chunkingParallelUploadDisabled() const;
    bool privateLinkPropertyAvailable() const;
    bool privateLinkDetailsParamAvailable() const;
    QList<int> httpErrorCodesThatResetFailingChunkedUploads() const;
    QString invalidFilenameRegex() const;
    /// "LANTERNA_UPLOAD_CONFLICT_FILES" set to a non-empty value overrides the server.
    bool uploadConflictFiles() const;
    bool versioningEnabled() const;
    QString zsyncSupportedVersion() const;
    QStringList blacklistedFiles() const;

    /// True when the server sent anything at all.
    bool isValid() const;

private:
    QVariantMap _capabilities;
};

} // namespace LNT
