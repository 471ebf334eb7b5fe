#pragma once

// The tunable settings of a sync run. The caller builds one, may let it read
// overrides from the environment, and hands it to the engine, which copies it
// into discovery and the propagator.

#include "nimbrasynclib.h"

#include <QSharedPointer>
#include <QtGlobal>

#include <chrono>

namespace LNT {

class Vfs;

class NIMBRASYNC_EXPORT SyncOptions
{
public:
    /// The defaults below, with a fresh `VfsOff` as the virtual-file layer.
    SyncOptions();
    ~SyncOptions();

    /// Applies LANTERNA_CHUNK_SIZE, LANTERNA_MIN_CHUNK_SIZE,
    /// LANTERNA_MAX_CHUNK_SIZE, LANTERNA_TARGET_CHUNK_UPLOAD_DURATION and
    /// LANTERNA_MAX_PARALLEL, reading them on every call. An empty variable
    /// counts as unset; a chunk size that is not an unsigned 32-bit decimal
    /// number or is 0, a duration that does not parse, and a parallel count
    /// that is not above 0 leave their field as it was (with a warning, except
    /// for the count).
    void fillFromEnvironmentVariables();

    /// Widens the minimum and maximum chunk sizes so that they hold the
    /// initial size; the initial size itself is never changed.
    void verifyChunkSizes();

    /// A new remote folder at least this large (bytes) is left out and reported;
    /// negative: no limit.
    qint64 _newBigFolderSizeLimit = -1;
    /// Local removals go to the trash instead of being deleted.
    bool _moveFilesToTrash = true;
    /// The sync folder's virtual-file layer; every copy of the record shares it.
    QSharedPointer<Vfs> _vfs;
    qint64 _initialChunkSize = 10 * 1000 * 1000; // bytes
    qint64 _minChunkSize = 1000 * 1000; // bytes
    qint64 _maxChunkSize = 100 * 1000 * 1000; // bytes
    /// What one chunk upload aims at when the chunk size adapts; 0 keeps the
    /// chunk size fixed.
    qint64 _targetChunkUploadDuration = 60 * 1000; // milliseconds
    int _parallelNetworkJobs = 6;
    bool _deltaSyncEnabled = false;
    qint64 _deltaSyncMinFileSize = 0; // bytes

    /// Files changed more recently than this are not uploaded in this run.
    /// One value for the whole process, also known as
    /// SyncEngine::minimumFileAgeForUpload.
    static std::chrono::milliseconds minimumFileAgeForUpload;
};

} // namespace LNT
