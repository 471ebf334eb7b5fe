#include "adjustrenamedpath.h"

namespace LNT {

QString adjustRenamedPath(QMap<QString, QString> renamedFolders, QString path)
{
    // Deepest ancestor first: a folder moved inside a moved folder has its own entry.
    int slashPosition = path.size();
    while ((slashPosition = path.lastIndexOf(QLatin1Char('/'), slashPosition - 1)) > 0) {
        const auto it = renamedFolders.constFind(path.left(slashPosition));
        if (it != renamedFolders.constEnd())
            return *it + path.mid(slashPosition);
    }
    return path;
}

} // namespace LNT
