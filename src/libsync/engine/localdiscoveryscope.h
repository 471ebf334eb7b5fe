#pragma once

// Which local directories the next discovery lists. A caller that knows which
// paths changed locally can narrow the local side of one run to them; the
// server side and the journal are still read in full, and the journal stands
// in for the directories left out.

#include "nimbrasynclib.h"

#include <QString>

#include <set>

namespace LNT {

enum LocalDiscoveryStyle {
    FullDiscovery = 0, // every directory is listed locally
    PartialDiscovery = 1, // only the directories the scope accepts
};

class NIMBRASYNC_EXPORT LocalDiscoveryScope
{
public:
    /// Takes over the style and the set of relative, "/"-separated paths (the
    /// root is the empty text), and drops every path that a kept one already
    /// covers. Any character up to "/" in the code table counts as a separator
    /// there, so "foo.bar" goes when "foo" is present: that only widens the scope.
    void setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QString> paths);

    /// Whether discovery must list the local directory `path`: always in a
    /// full discovery; otherwise when `path` is a listed path, lies below one,
    /// or is a parent of one (the root is the parent of every path). A partial
    /// discovery with no paths lists nothing, not even the root.
    bool shouldDiscoverLocally(const QString &path) const;

    LocalDiscoveryStyle style() const { return _style; }
    const std::set<QString> &paths() const { return _paths; }

    /// Forgets the paths; the style stays.
    void clearPaths() { _paths.clear(); }
    /// Back to a full discovery without paths.
    void reset();

private:
    LocalDiscoveryStyle _style = FullDiscovery;
    /// Plain QString order: case-sensitive, by UTF-16 code units.
    std::set<QString> _paths;
};

} // namespace LNT
