#pragma once

#include "nimbrasynclib.h"

#include <QByteArray>

namespace LNT {

/// The one normaliser of ETag values: a weak tag counts as a strong one ("W/" is
/// dropped), every "-gzip" a compressing server appended is removed, and the
/// surrounding double quotes go. W/"abc-gzip" gives abc; null gives an empty value.
NIMBRASYNC_EXPORT QByteArray parseEtag(const char *header);

} // namespace LNT
