#pragma once

#include <QByteArray>

namespace LNT {

/// A property name as callers give it to the WebDAV jobs: a plain local name, or a
/// namespace URI, ":" and the local name. The URI may hold colons itself, so the
/// name is split at the last one.
struct DavPropertyName
{
    QByteArray namespaceUri; ///< empty for a plain name
    QByteArray localName;

    static DavPropertyName fromString(const QByteArray &name)
    {
        const qsizetype colon = name.lastIndexOf(':');
        if (colon < 0)
            return { QByteArray(), name };
        return { name.left(colon), name.mid(colon + 1) };
    }
};

} // namespace LNT
