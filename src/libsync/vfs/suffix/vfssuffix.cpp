#include "vfssuffix.h"

#include "asserts.h"
#include "filesystem.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tidel_vio_local.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>

#include <sys/stat.h>

namespace LNT {

Q_LOGGING_CATEGORY(lcVfsSuffix, "vfs.suffix", QtInfoMsg)

namespace {

    constexpr char placeholderSuffix[] = ".nimbra";
    constexpr char placeholderContent = ' ';

    /// What stands at a full path, from one status read that does not follow
    /// links.
    struct LocalEntry
    {
        enum Kind {
            Missing,
            RegularFile,
            Other, // a folder, a link, anything else, or a status that cannot be read
        };
        Kind kind = Missing;
        qint64 size = 0; // of a regular file

        static LocalEntry at(const QString &path)
        {
            struct stat status;
            if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
                return { errno == ENOENT ? Missing : Other };
            if (!S_ISREG(status.st_mode))
                return { Other };
            return { RegularFile, qint64(status.st_size) };
        }

        /// A regular file of the placeholder's size; its content is not read.
        bool hasPlaceholderSize() const { return kind == RegularFile && size == sizeof placeholderContent; }
    };

    /// Whether the file's first byte is the placeholder's; for a file already
    /// known to have the placeholder's size.
    bool holdsPlaceholderContent(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        char byte = 0;
        return file.read(&byte, 1) == 1 && byte == placeholderContent;
    }

    /// Creates `path`, which must not exist, holding the placeholder's byte.
    /// On any failure the new file is removed again.
    bool createNewPlaceholderFile(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            qCWarning(lcVfsSuffix) << "Could not create placeholder" << path << file.errorString();
            return false;
        }
        const bool written = file.write(&placeholderContent, 1) == 1 && file.flush();
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            qCWarning(lcVfsSuffix) << "Could not write placeholder" << path << file.errorString();
            QFile::remove(path);
            return false;
        }
        return true;
    }

} // namespace

VfsSuffix::VfsSuffix(ExecuteCommand executeCommand, QObject *parent)
    : Vfs(executeCommand, parent)
{
}

VfsSuffix::~VfsSuffix() = default;

QString VfsSuffix::fileSuffix() const
{
    return QString::fromLatin1(placeholderSuffix);
}

bool VfsSuffix::updateMetadata(const QString &filePath, time_t, time_t modificationTime, qint64, const QByteArray &, QString *)
{
    FileSystem::setModTime(filePath, modificationTime);
    return true;
}

QString VfsSuffix::temporaryPlaceholderPath(const QString &path) const
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return path.left(slash + 1) + temporaryPlaceholderName(path.mid(slash + 1));
}

QString VfsSuffix::localPathInside(const QString &relativePath) const
{
    // Placeholder paths come from server names: nothing may point outside.
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')))
        return QString();
    const auto segments = QStringView(relativePath).split(QLatin1Char('/'));
    for (const QStringView segment : segments) {
        if (segment == QLatin1String(".."))
            return QString();
    }
    QString root = _setupParams.localPath;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return root + relativePath;
}

bool VfsSuffix::writePlaceholder(const QString &path, time_t modificationTime, const BeforePlacing &beforePlacing)
{
    const LocalEntry entry = LocalEntry::at(path);
    if (entry.hasPlaceholderSize() && holdsPlaceholderContent(path)) {
        // Already the placeholder's content: only the time is renewed.
        FileSystem::setModTime(path, modificationTime);
        beforePlacing(path);
        return true;
    }
    // An empty file holds nothing of the user's: a placeholder whose write was
    // cut short (by an older version, which wrote it in place) is replaced.
    const bool broken = entry.kind == LocalEntry::RegularFile && entry.size == 0;
    if (entry.kind != LocalEntry::Missing && !broken) {
        qCWarning(lcVfsSuffix) << "Not replacing" << path << "by a placeholder: something else is there";
        return false;
    }
    return placeWholePlaceholder(path, modificationTime, broken ? Placement::OverExisting : Placement::NewName, beforePlacing);
}

bool VfsSuffix::placeWholePlaceholder(const QString &path, time_t modificationTime, Placement placement,
    const BeforePlacing &beforePlacing)
{
    const QString temporary = temporaryPlaceholderPath(path);
    if (isLeftTemporaryPlaceholder(temporary))
        QFile::remove(temporary); // an earlier write cut short
    if (!createNewPlaceholderFile(temporary))
        return false;
    FileSystem::setModTime(temporary, modificationTime);
    beforePlacing(temporary);
    QString error;
    const bool placed = placement == Placement::OverExisting ? FileSystem::uncheckedRenameReplace(temporary, path, &error)
                                                             : FileSystem::rename(temporary, path, &error);
    if (!placed) {
        qCWarning(lcVfsSuffix) << "Could not put the placeholder in place at" << path << error;
        QFile::remove(temporary);
        return false;
    }
    return true;
}

bool VfsSuffix::createPlaceholder(const SyncFileItem &item)
{
    if (!item._file.endsWith(fileSuffix())) {
        ASSERT(false, "vfs file isn't ending with suffix");
        return false;
    }
    const QString path = localPathInside(item._file);
    if (path.isEmpty()) {
        qCWarning(lcVfsSuffix) << "Refusing a placeholder outside the sync folder:" << item._file;
        return false;
    }
    return writePlaceholder(path, time_t(item._modtime),
        [this, &item](const QString &written) { recordNewPlaceholder(item, written); });
}

void VfsSuffix::dehydratePlaceholder(const SyncFileItem &item, bool)
{
    const QString hydratedPath = localPathInside(item._file);
    const QString placeholderPath = localPathInside(item._renameTarget);
    if (hydratedPath.isEmpty() || placeholderPath.isEmpty() || !item._renameTarget.endsWith(fileSuffix())) {
        qCWarning(lcVfsSuffix) << "Cannot dehydrate" << item._file << "into" << item._renameTarget;
        return;
    }

    if (hydratedPath == placeholderPath) {
        // The file already carries the placeholder's name: its content is
        // replaced in one step.
        if (LocalEntry::at(hydratedPath).kind != LocalEntry::RegularFile
            || !placeWholePlaceholder(hydratedPath, time_t(item._modtime), Placement::OverExisting, [](const QString &) { })) {
            qCWarning(lcVfsSuffix) << "Could not dehydrate" << item._file << "- the file is kept";
            return;
        }
    } else {
        // The placeholder first: should it fail, the content is still there.
        // The journal names it before it takes its name.
        const bool existedBefore = LocalEntry::at(placeholderPath).kind != LocalEntry::Missing;
        if (!writePlaceholder(placeholderPath, time_t(item._modtime),
                [this, &item](const QString &written) { recordPlaceholderInode(item._file, written); })) {
            qCWarning(lcVfsSuffix) << "Could not dehydrate" << item._file << "- the file is kept";
            return;
        }
        QString error;
        if (!FileSystem::remove(hydratedPath, &error) && QFileInfo::exists(hydratedPath)) {
            qCWarning(lcVfsSuffix) << "Could not remove the dehydrated file" << hydratedPath << error;
            if (!existedBefore)
                QFile::remove(placeholderPath);
            return;
        }
    }

    if (item._file != item._renameTarget) {
        const auto stored = _setupParams.journal
            ? _setupParams.journal->internalPinStates().rawForPath(item._file.toUtf8())
            : Optional<PinState>();
        if (stored && *stored != PinState::FromParent) {
            setPinState(item._renameTarget, *stored);
            setPinState(item._file, PinState::FromParent);
        }
    }
    // A placeholder pinned to stay local would be hydrated again at once.
    const auto effective = pinState(item._renameTarget);
    if (effective && *effective == PinState::KeepLocal)
        setPinState(item._renameTarget, PinState::Unset);
}

void VfsSuffix::recordPlaceholderInode(const QString &file, const QString &placeholderPath)
{
    SyncJournalDb *journal = _setupParams.journal;
    SyncJournalFileRecord record;
    if (!journal || !journal->getFileRecord(file, &record) || !record.isValid()
        || (record._type != ItemTypeFile && record._type != ItemTypeVirtualFileDehydration))
        return;
    struct stat status;
    if (::lstat(QFile::encodeName(placeholderPath).constData(), &status) != 0)
        return;
    // Committed before the placeholder takes its name (its inode stays with the
    // rename): a process that dies from then on leaves a record that leads the
    // next run to the placeholder, also when the user has renamed or moved it
    // meanwhile or written into it. The type says that the inode is the
    // placeholder's, not the file's.
    record._inode = quint64(status.st_ino);
    record._type = ItemTypeVirtualFileDehydration;
    if (!journal->setFileRecord(record) || !journal->commit(QStringLiteral("placeholder of a dehydration written")))
        qCWarning(lcVfsSuffix) << "Could not record the placeholder of" << file << "in the journal";
}

void VfsSuffix::recordNewPlaceholder(const SyncFileItem &item, const QString &placeholderPath)
{
    SyncJournalDb *journal = _setupParams.journal;
    if (!journal)
        return;
    // Committed before the placeholder takes its name, as the run records it
    // once it is there: a process that dies in between leaves a placeholder
    // the next run knows by its inode, wherever the user moved it, never a
    // one-byte file of nobody's.
    SyncJournalFileRecord record = item.toSyncJournalFileRecordWithInode(placeholderPath);
    record._path = item._file.toUtf8();
    record._type = ItemTypeVirtualFile;
    if (!journal->setFileRecord(record) || !journal->commit(QStringLiteral("new placeholder written")))
        qCWarning(lcVfsSuffix) << "Could not record the new placeholder" << item._file << "in the journal";
}

bool VfsSuffix::isDehydratedPlaceholder(const QString &filePath, bool)
{
    return filePath.endsWith(fileSuffix()) && LocalEntry::at(filePath).hasPlaceholderSize()
        && holdsPlaceholderContent(filePath);
}

bool VfsSuffix::statTypeVirtualFile(tidel_file_stat_t *stat, void *, const QString &)
{
    // Folders and links that happen to carry the suffix are the user's own.
    if (stat->type != ItemTypeFile || !stat->name.endsWith(placeholderSuffix))
        return false;
    stat->type = ItemTypeVirtualFile;
    return true;
}

bool VfsSuffix::setPinState(const QString &folderPath, PinState state)
{
    return setPinStateInDb(folderPath, state);
}

Optional<PinState> VfsSuffix::pinState(const QString &folderPath)
{
    return pinStateInDb(folderPath);
}

Optional<ItemAvailability> VfsSuffix::availability(const QString &folderPath)
{
    return availabilityInDb(folderPath);
}

bool VfsSuffix::startImpl(const VfsSetupParams &params, QString &)
{
    SyncJournalDb *journal = params.journal;
    if (!journal)
        return true;
    // Records of entries named like placeholders that are not placeholders
    // were left by a run without them; discovery would take them for renamed
    // placeholders.
    QList<QByteArray> stale;
    journal->getFilesBelowPath(QByteArray(), [&stale](const SyncJournalFileRecord &record) {
        if (record._type != ItemTypeVirtualFile && record._type != ItemTypeVirtualFileDownload
            && record._path.endsWith(placeholderSuffix))
            stale.append(record._path);
    });
    for (const QByteArray &path : std::as_const(stale))
        journal->deleteFileRecord(QString::fromUtf8(path));
    return true;
}

bool VfsSuffix::setCreationDate(const QString &, time_t)
{
    return false;
}

} // namespace LNT
