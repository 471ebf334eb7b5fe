#pragma once

#include "vfs.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace LNT {
namespace Test {

/// A stand-in for the suffix plug-in in tests: mode `Vfs::Suffix`, placeholders
/// are files named with the suffix ".nimbra" and one byte long. Pin states are
/// kept in memory. Every other operation answers as the mode without
/// placeholders does.
///
/// Knobs:
/// - a delay in the per-entry call of the local listing, to hold the listing of
///   one directory in flight on purpose. It runs on the listing's pool thread,
///   so it slows nothing else;
/// - placeholder creation and conversion can be made to fail; conversions and
///   dehydrations are recorded.
class SuffixTestVfs : public VfsOff
{
    Q_OBJECT

public:
    static QString suffix() { return QStringLiteral(".nimbra"); }

    /// `localFolder` is the folder below which placeholders are written; it can
    /// also be set later with `setLocalFolder`.
    explicit SuffixTestVfs(const QString &localFolder = QString());
    ~SuffixTestVfs() override;

    /// Every entry of the directory at `absoluteDirectoryPath` (without a
    /// trailing "/") takes `millisecondsPerEntry` longer to read. An empty path
    /// slows every directory; 0 milliseconds switches the delay off.
    void setEntryDelay(const QString &absoluteDirectoryPath, int millisecondsPerEntry);

    /// The folder below which `createPlaceholder` writes.
    void setLocalFolder(const QString &absoluteFolder);

    Mode mode() const override { return Suffix; }
    QString fileSuffix() const override { return suffix(); }
    /// Writes the one-byte placeholder at the item's path, which discovery has
    /// already given the suffix. A path without the suffix writes nothing and
    /// fails.
    bool createPlaceholder(const SyncFileItem &item) override;
    /// Removes the item's file and writes the placeholder named by its rename
    /// target.
    void dehydratePlaceholder(const SyncFileItem &item, bool) override;
    bool convertToPlaceholder(const QString &fileName, const SyncFileItem &item) override;
    /// A regular file whose name ends with the suffix holding the placeholder's
    /// one byte, a space.
    bool isDehydratedPlaceholder(const QString &filePath, bool) override;
    /// A file whose name ends with the suffix becomes a placeholder.
    bool statTypeVirtualFile(tidel_file_stat_t *stat, void *statData, const QString &directoryPath) override;
    bool setPinState(const QString &folderPath, PinState state) override;
    /// The state set for exactly this path; none otherwise, so that a directory
    /// inherits its parent's.
    Optional<PinState> pinState(const QString &folderPath) override;

    bool failPlaceholderCreation = false;
    bool failConversion = false;
    QStringList converted;
    QStringList dehydrated;
    QHash<QString, PinState> pinStates;

private:
    QMutex _mutex;
    QString _slowDirectory;
    int _delayMilliseconds = 0;
    QString _localFolder;
};

} // namespace Test
} // namespace LNT
