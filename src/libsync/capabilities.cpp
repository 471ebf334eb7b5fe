/*
 * Answers questions about what a server supports from the nested map it was constructed with. Most
 * getters walk a fixed path through leaf() and convert the value found there, so a missing entry
 * becomes false, 0 or empty. The exceptions are shareAPI() and sharePublicLink(), which assume
 * true when the server says nothing, and chunkingNg() and uploadConflictFiles(), which an
 * environment variable can override for the whole process. The map is not changed after
 * construction.
 */
#include "capabilities.h"

#include <QtGlobal>

namespace LNT {

namespace {
// A level that is absent or not an object reads as an empty object.
QVariantMap object(const QVariantMap &map, const QString &key)
{
    return map.value(key).toMap();
}

// Follows the keys downwards and returns the last value unconverted. For { "dav", "chunking" } the
// first step makes the "dav" object the level and the second returns its "chunking" entry. A gap
// on the way turns the level into an empty map, so the result is an invalid QVariant rather than
// an error.
QVariant leaf(const QVariantMap &map, std::initializer_list<const char *> path)
{
    QVariantMap level = map;
    QVariant value;
    for (auto it = path.begin(); it != path.end(); ++it) {
        value = level.value(QString::fromLatin1(*it));
        // Skipped for the last key, whose value need not be an object.
        if (std::next(it) != path.end())
            level = value.toMap();
    }
    return value;
}
} // namespace

Capabilities::Capabilities(const QVariantMap &capabilities)
    : _capabilities(capabilities)
{
}

bool Capabilities::shareAPI() const
{
    const QVariantMap sharing = object(_capabilities, QStringLiteral("files_sharing"));
    // Presence is tested separately because toBool() alone could not tell a missing entry, which
    // means enabled, from an explicit false.
    if (sharing.contains(QStringLiteral("api_enabled")))
        return sharing.value(QStringLiteral("api_enabled")).toBool();
    return true;
}

bool Capabilities::sharePublicLink() const
{
    const QVariantMap sharing = object(_capabilities, QStringLiteral("files_sharing"));
    if (!sharing.contains(QStringLiteral("public")))
        return true;
    // Once "public" is present, it must say "enabled" itself and the share API must be on; a
    // "public" object without "enabled" gives false.
    return shareAPI() && object(sharing, QStringLiteral("public")).value(QStringLiteral("enabled")).toBool();
}

bool Capabilities::sharePublicLinkAllowUpload() const
{
    return leaf(_capabilities, { "files_sharing", "public", "upload" }).toBool();
}

bool Capabilities::sharePublicLinkSupportsUploadOnly() const
{
    return leaf(_capabilities, { "files_sharing", "public", "supports_upload_only" }).toBool();
}

bool Capabilities::sharePublicLinkEnforcePassword() const
{
    return leaf(_capabilities, { "files_sharing", "public", "password", "enforced" }).toBool();
}

bool Capabilities::sharePublicLinkDefaultExpire() const
{
    return leaf(_capabilities, { "files_sharing", "public", "expire_date", "enabled" }).toBool();
}

int Capabilities::sharePublicLinkDefaultExpireDateDays() const
{
    // 0 when the server names no number of days, so check sharePublicLinkDefaultExpire() as well.
    return leaf(_capabilities, { "files_sharing", "public", "expire_date", "days" }).toInt();
}

bool Capabilities::sharePublicLinkEnforceExpireDate() const
{
    return leaf(_capabilities, { "files_sharing", "public", "expire_date", "enforced" }).toBool();
}

bool Capabilities::sharePublicLinkMultiple() const
{
    return leaf(_capabilities, { "files_sharing", "public", "multiple" }).toBool();
}

bool Capabilities::shareResharing() const
{
    return leaf(_capabilities, { "files_sharing", "resharing" }).toBool();
}

bool Capabilities::notificationsAvailable() const
{
    // Only the presence of "ocs-endpoints" counts; an empty list there still gives true.
    return _capabilities.contains(QStringLiteral("notifications"))
        && object(_capabilities, QStringLiteral("notifications")).contains(QStringLiteral("ocs-endpoints"));
}

QList<QByteArray> Capabilities::supportedChecksumTypes() const
{
    QList<QByteArray> types;
    const QVariantList list = leaf(_capabilities, { "checksums", "supportedTypes" }).toList();
    // The server's order is kept, and uploadChecksumType() relies on it when it takes the first
    // entry.
    for (const QVariant &type : list)
        types.append(type.toByteArray());
    return types;
}

QByteArray Capabilities::preferredUploadChecksumType() const
{
    return leaf(_capabilities, { "checksums", "preferredUploadType" }).toByteArray();
}

QByteArray Capabilities::uploadChecksumType() const
{
    // The preferred type wins even if the supported list lacks it. With no preference and
    // supported types "SHA1" and "MD5" the result is "SHA1"; with neither entry it is empty.
    const QByteArray preferred = preferredUploadChecksumType();
    if (!preferred.isEmpty())
        return preferred;
    const QList<QByteArray> supported = supportedChecksumTypes();
    return supported.isEmpty() ? QByteArray() : supported.first();
}

bool Capabilities::chunkingNg() const
{
    // Read once, on the first call; later changes of the variable have no effect. Only the exact
    // texts "0" and "1" override, anything else leaves the decision to the server.
    // Account::davPath() depends on this result too.
    static const QByteArray override = qgetenv("LANTERNA_CHUNKING_NG");
    if (override == "0")
        return false;
    if (override == "1")
        return true;
    // Version texts compare byte by byte: "1.0", "1.1" and "2.0" qualify, "1" and "0.9" do not.
    return leaf(_capabilities, { "dav", "chunking" }).toByteArray() >= QByteArray("1.0");
}

bool Capabilities::chunkingParallelUploadDisabled() const
{
    // The entry is a negative one: a server that does not mention it leaves parallel uploads
    // allowed.
    return leaf(_capabilities, { "dav", "chunkingParallelUploadDisabled" }).toBool();
}

bool Capabilities::privateLinkPropertyAvailable() const
{
    return leaf(_capabilities, { "files", "privateLinks" }).toBool();
}

bool Capabilities::privateLinkDetailsParamAvailable() const
{
    return leaf(_capabilities, { "files", "privateLinksDetailsParam" }).toBool();
}

QList<int> Capabilities::httpErrorCodesThatResetFailingChunkedUploads() const
{
    QList<int> codes;
    const QVariantList list = leaf(_capabilities, { "dav", "httpErrorCodesThatResetFailingChunkedUploads" }).toList();
    for (const QVariant &code : list)
        codes.append(code.toInt());
    return codes;
}

QString Capabilities::invalidFilenameRegex() const
{
    return leaf(_capabilities, { "dav", "invalidFilenameRegex" }).toString();
}

bool Capabilities::uploadConflictFiles() const
{
    // A set but empty variable does not count as an override. A non-empty text that is not a
    // number does, and its value 0 turns the feature off.
    static const bool isOverridden = !qEnvironmentVariableIsEmpty("LANTERNA_UPLOAD_CONFLICT_FILES");
    // Base 0: decimal, "0x" hexadecimal or leading-zero octal; anything else is 0.
    static const int overrideValue = qEnvironmentVariableIntValue("LANTERNA_UPLOAD_CONFLICT_FILES");
    if (isOverridden)
        return overrideValue != 0;
    // This key sits at the top level of the map, not below "files" or "dav".
    return _capabilities.value(QStringLiteral("uploadConflictFiles")).toBool();
}

bool Capabilities::versioningEnabled() const
{
    return leaf(_capabilities, { "files", "versioning" }).toBool();
}

QString Capabilities::zsyncSupportedVersion() const
{
    // The version stays text; it is empty when the server does not announce zsync.
    return leaf(_capabilities, { "dav", "zsync" }).toString();
}

QStringList Capabilities::blacklistedFiles() const
{
    // A single text instead of a list becomes a list of one entry.
    return leaf(_capabilities, { "files", "blacklisted_files" }).toStringList();
}

bool Capabilities::isValid() const
{
    // Tells only whether the map holds anything at all, not whether its entries make sense. While
    // it is false, the getters still answer with their defaults, such as true for shareAPI().
    return !_capabilities.isEmpty();
}

} // namespace LNT
