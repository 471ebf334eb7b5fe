#pragma once

#include "vfs.h"

#include <QMutex>
#include <QString>

namespace LNT {
namespace Test {

/// A stand-in for the suffix plug-in in tests: mode `Vfs::Suffix`, placeholders
/// are files named with the suffix ".nimbra" and one byte long. Every other
/// operation answers as the mode without placeholders does.
///
/// Knob: a delay in the per-entry call of the local listing, to hold the
/// listing of one directory in flight on purpose. It runs on the listing's
/// pool thread, so it slows nothing else.
class SuffixTestVfs : public VfsOff
{
    Q_OBJECT

public:
    static QString suffix() { return QStringLiteral(".nimbra"); }

    SuffixTestVfs();
    ~SuffixTestVfs() override;

    /// Every entry of the directory at `absoluteDirectoryPath` (without a
    /// trailing "/") takes `millisecondsPerEntry` longer to read. An empty path
    /// slows every directory; 0 milliseconds switches the delay off.
    void setEntryDelay(const QString &absoluteDirectoryPath, int millisecondsPerEntry);

    /// The folder below which `createPlaceholder` writes.
    void setLocalFolder(const QString &absoluteFolder) { _localFolder = absoluteFolder; }

    Mode mode() const override { return Suffix; }
    QString fileSuffix() const override { return suffix(); }
    /// Writes the one-byte placeholder of the item's path plus the suffix.
    bool createPlaceholder(const SyncFileItem &item) override;
    /// A file whose name ends with the suffix becomes a placeholder.
    bool statTypeVirtualFile(tidel_file_stat_t *stat, void *statData, const QString &directoryPath) override;
    /// No pin state of its own: the directory inherits its parent's.
    Optional<PinState> pinState(const QString &folderPath) override;

private:
    QMutex _mutex;
    QString _slowDirectory;
    int _delayMilliseconds = 0;
    QString _localFolder;
};

} // namespace Test
} // namespace LNT
