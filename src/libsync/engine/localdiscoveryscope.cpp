#include "localdiscoveryscope.h"

namespace LNT {

namespace {

    /// Whether `path` continues `prefix` across a separator: at the character
    /// right after the prefix comes one whose code is at most that of "/".
    bool continuesAtSeparator(const QString &path, const QString &prefix)
    {
        return path.size() > prefix.size() && path.at(prefix.size()).unicode() <= u'/';
    }

} // namespace

void LocalDiscoveryScope::setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QString> paths)
{
    _style = style;
    _paths = std::move(paths);

    QString kept; // null until the first element stays
    for (auto it = _paths.begin(); it != _paths.end();) {
        const bool covered = !kept.isNull() && it->startsWith(kept)
            && (kept.endsWith(QLatin1Char('/')) || *it == kept || continuesAtSeparator(*it, kept));
        if (covered) {
            it = _paths.erase(it);
        } else {
            kept = *it;
            ++it;
        }
    }
}

bool LocalDiscoveryScope::shouldDiscoverLocally(const QString &path) const
{
    if (_style == FullDiscovery)
        return true;

    auto it = _paths.lower_bound(path);
    if (it != _paths.end() && it->startsWith(path)) {
        // The path itself, or a parent of listed paths.
        if (it->size() == path.size() || path.isEmpty())
            return true;
        for (; it != _paths.end() && it->startsWith(path); ++it) {
            if (it->size() > path.size() && it->at(path.size()) == QLatin1Char('/'))
                return true;
        }
        return false;
    }

    // Maybe below a listed path: only the element just before can cover it,
    // since the set holds no element that another one covers.
    if (_paths.empty() || it == _paths.begin())
        return false;
    --it;
    if (!path.startsWith(*it))
        return false;
    if (it->endsWith(QLatin1Char('/')))
        return true;
    return continuesAtSeparator(path, *it);
}

void LocalDiscoveryScope::reset()
{
    _style = FullDiscovery;
    _paths.clear();
}

} // namespace LNT
