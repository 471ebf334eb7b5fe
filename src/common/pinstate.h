#pragma once

// Whether a path's content stays on the local disk or only as placeholders,
// and how a folder's content is available. Both travel between the journal,
// the virtual-file layer and the host; their numbers are stored and must never
// change.

namespace LNT {

/// The pin state of a path as stored in the journal's flags table.
enum class PinState {
    FromParent = 0, // inherit the state of the nearest ancestor that has one
    KeepLocal = 1, // content stays on the local disk
    CloudOnly = 2, // content lives on the server; the local copy is a placeholder
    Unset = 3, // content is where it happens to be; neither pinned nor freed
};

/// A folder's availability as the virtual-file layer reports it to the host.
enum class ItemAvailability {
    LocalPinned = 0, // everything local and pinned to stay so
    AllLocal = 1, // everything local, not pinned
    Mixed = 2, // some content local, some only on the server
    AllInCloud = 3, // only placeholders, not pinned
    CloudPinned = 4, // only placeholders, pinned to stay so
};

} // namespace LNT
