#include "applicationbundles.h"

#include <QFile>
#include <QStandardPaths>

namespace NMB::Platform {

QString applicationName(const QString &identifier)
{
    // An identifier with a path separator would look outside the folders.
    if (identifier.isEmpty() || identifier.contains(QLatin1Char('/')))
        return QString();
    const QString path = QStandardPaths::locate(
        QStandardPaths::ApplicationsLocation, identifier + QLatin1String(".desktop"), QStandardPaths::LocateFile);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return QString();

    // The untranslated "Name" key of the "[Desktop Entry]" group.
    bool inDesktopEntry = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('[')) {
            inDesktopEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inDesktopEntry)
            continue;
        const int equals = line.indexOf('=');
        if (equals < 0 || line.left(equals).trimmed() != "Name")
            continue;
        return QString::fromUtf8(line.mid(equals + 1).trimmed());
    }
    return QString();
}

} // namespace NMB::Platform
