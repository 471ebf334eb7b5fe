#pragma once

// A virtual-file layer in suffix mode for tests: placeholders are empty files
// named with the suffix, pin states are kept in memory.

#include "syncfileitem.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QHash>

namespace LNT {
namespace Test {

/// Suffix-mode placeholders below `localRoot`. Knobs: placeholder creation and
/// conversion can be made to fail; conversions are recorded.
class SuffixTestVfs : public VfsOff
{
public:
    explicit SuffixTestVfs(const QString &localRoot)
        : VfsOff(nullptr)
        , _localRoot(QDir(localRoot).path() + QLatin1Char('/'))
    {
    }

    Mode mode() const override { return Suffix; }
    QString fileSuffix() const override { return QStringLiteral(".lntvirtual"); }

    bool createPlaceholder(const SyncFileItem &item) override
    {
        if (failPlaceholderCreation)
            return false;
        QFile placeholder(_localRoot + item._file + fileSuffix());
        return placeholder.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }

    void dehydratePlaceholder(const SyncFileItem &item, bool) override
    {
        QFile::remove(_localRoot + item._file);
        QFile placeholder(_localRoot + item._file + fileSuffix());
        placeholder.open(QIODevice::WriteOnly | QIODevice::Truncate);
        dehydrated.append(item._file);
    }

    bool convertToPlaceholder(const QString &fileName, const SyncFileItem &) override
    {
        converted.append(fileName);
        return !failConversion;
    }

    bool setPinState(const QString &path, PinState state) override
    {
        pinStates.insert(path, state);
        return true;
    }
    Optional<PinState> pinState(const QString &path) override
    {
        if (!pinStates.contains(path))
            return PinState::FromParent;
        return pinStates.value(path);
    }

    bool failPlaceholderCreation = false;
    bool failConversion = false;
    QStringList converted;
    QStringList dehydrated;
    QHash<QString, PinState> pinStates;

private:
    QString _localRoot;
};

} // namespace Test
} // namespace LNT
