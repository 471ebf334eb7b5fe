#include "platform.h"

#include <QString>

#if defined(Q_OS_MACOS)
#include <QTextCodec>
#endif

namespace NMB {

#if defined(Q_OS_MACOS)

// macOS file systems hand out names decomposed (NFD) and expect them so; the
// sync core works on composed (NFC) names. The desktop services themselves live
// in the Objective-C++ part of this layer that the macOS build adds.

QByteArray fileNameFromFileSystem(const QByteArray &name)
{
    QTextCodec::ConverterState state;
    QTextCodec *codec = QTextCodec::codecForLocale();
    const QString decoded = codec->toUnicode(name.constData(), name.size(), &state);
    if (decoded.isEmpty() || state.invalidChars > 0 || state.remainingChars > 0)
        return name;
    return decoded.normalized(QString::NormalizationForm_C).toUtf8();
}

QByteArray fileNameToFileSystem(const QByteArray &name)
{
    return QString::fromUtf8(name).normalized(QString::NormalizationForm_D).toUtf8();
}

#else

// Names cross unchanged: a composed name rewritten to decomposed form would
// name a different (missing) file on this file system.

QByteArray fileNameFromFileSystem(const QByteArray &name)
{
    return name;
}

QByteArray fileNameToFileSystem(const QByteArray &name)
{
    return name;
}

bool hasDarkSystray()
{
    return false;
}

// A file's birth time is the kernel's to keep: no call changes it here.
bool canSetCreationDate()
{
    return false;
}

bool setCreationDate(const QString &, time_t)
{
    return false;
}

bool setFolderCustomIcon(const QString &, const QString &)
{
    return false;
}

bool hasLoginItem(const QString &)
{
    return false;
}

void setLoginItem(const QString &, bool)
{
}

void addFavouriteFolder(const QString &)
{
}

#endif

} // namespace NMB
