/*
 * Removes the file through a shared pointer's custom deleter, which runs once, after the last
 * copy.
 */
#include "ownedfile.h"

#include <QFile>

namespace LNT {

OwnedFile OwnedFile::take(const QString &fileName)
{
    OwnedFile file;
    file._name = QSharedPointer<const QString>(new QString(fileName), [](const QString *name) {
        QFile::remove(*name);
        delete name;
    });
    return file;
}

} // namespace LNT
