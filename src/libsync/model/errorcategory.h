#pragma once

// The category of a run-level error, carried with the engine's error signal.

#include <QMetaType>

namespace LNT {

enum class ErrorCategory {
    Normal = 0,
    /// The server's storage quota is exhausted.
    InsufficientRemoteStorage = 1,
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::ErrorCategory)
