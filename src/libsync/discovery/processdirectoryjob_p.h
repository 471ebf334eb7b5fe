#pragma once

// Small helpers that several of ProcessDirectoryJob's source files need;
// included by those files only.

#include "tidel.h"

#include <QLatin1Char>
#include <QString>

namespace LNT {

namespace {

    inline QString childPath(const QString &parent, const QString &name)
    {
        return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
    }

    inline bool isPlaceholderType(ItemType type)
    {
        return type == ItemTypeVirtualFile || type == ItemTypeVirtualFileDownload;
    }

} // namespace

} // namespace LNT
