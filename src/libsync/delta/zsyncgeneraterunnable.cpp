/*
 * Runs the two passes of the control file writer over one local file and reports the outcome by
 * signal. Data flows from the input, through a stream that the cancel flag can end, into a
 * temporary file of block sums, and from there into the temporary output file. Each failing step
 * emits its failure and returns at once, leaving the clean-up to the destructors of the streams,
 * the state and the files.
 */
#include "zsyncgeneraterunnable.h"

#include "filesystembase.h"
#include "threadhandoff.h"
#include "zsyncfile.h"
#include "zsynclogging.h"
#include "zsyncstream.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace LNT {

namespace {

constexpr size_t controlFileBlockSize = 1024 * 1024;

} // namespace

void log_zsync_errors(const char *operation, FILE *, void *)
{
    // Saved first, because the logging calls below may change errno.
    const int error = errno;
    qCWarning(lcZsyncGenerate).noquote() << QStringLiteral("Zsync error: ") + QString::fromLatin1(operation) + QStringLiteral(": ")
            + QString::fromLocal8Bit(strerror(error));
}

ZsyncGenerateRunnable::ZsyncGenerateRunnable(const QString &inputPath)
    : _inputPath(inputPath)
{
    // Lets the signal's argument travel through a queued connection to a receiver on another
    // thread.
    qRegisterMetaType<OwnedFile>();
    setAutoDelete(true);
}

void ZsyncGenerateRunnable::run()
{
    // Everything set up before the start (see startOnGlobalThreadPool).
    markHandoffAcquire(this);
    if (_cancel.isRaised()) {
        emit failedSignal(tr("Generation was cancelled."));
        return;
    }
    // Both temporary files are removed when this scope ends, unless the output is
    // handed over. They go into the temporary folder, which must exist: Qt would
    // otherwise make them in the file system's root.
    const QString temporaryFolder = QDir::tempPath();
    if (temporaryFolder.isEmpty()) {
        qCWarning(lcZsyncGenerate) << "The temporary folder does not exist:" << qEnvironmentVariable("TMPDIR");
        emit failedSignal(tr("Failed to write zsync metadata file:") + _inputPath);
        return;
    }
    QTemporaryFile output;
    QTemporaryFile blockSums;
    if (!output.open() || !blockSums.open()) {
        emit failedSignal(tr("Failed to write zsync metadata file:") + _inputPath);
        return;
    }
    StreamPtr outputStream = streamOn(output, "wb");
    // Opened for reading too: zsyncfile_write rewinds this stream and reads the records back.
    StreamPtr sumsStream = streamOn(blockSums, "w+b");
    if (!outputStream || !sumsStream) {
        emit failedSignal(tr("Failed to write zsync metadata file:") + _inputPath);
        return;
    }
    // Without a buffer, a failed write shows in the stream's error flag at once, where
    // zsyncfile_write checks it, and not at the closing.
    setvbuf(outputStream.get(), nullptr, _IONBF, 0);
    qCDebug(lcZsyncGenerate) << "Starting generation of:" << _inputPath;

    QFile input(_inputPath);
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&input, &openError, 0)) {
        emit failedSignal(tr("Failed to open input file %1: %2").arg(_inputPath, openError));
        return;
    }
    StreamPtr inputStream = cancellableReadStream(streamOn(input, "rb"), _cancel);
    if (!inputStream) {
        emit failedSignal(tr("Failed to open input file: %1").arg(_inputPath));
        return;
    }

    // The deleter hands zsyncfile_finish the address of its own parameter, so only that copy is
    // set to null.
    std::unique_ptr<zsyncfile_state_s, void (*)(zsyncfile_state_s *)> state(
        zsyncfile_init(controlFileBlockSize), [](zsyncfile_state_s *owned) { zsyncfile_finish(&owned); });
    if (!state) {
        emit failedSignal(tr("Failed to write block sums:") + _inputPath);
        return;
    }
    state->stream_error = &log_zsync_errors;
    if (zsyncfile_read_stream_write_blocksums(inputStream.get(), sumsStream.get(), 1, state.get()) != 0) {
        emit failedSignal(tr("Failed to write block sums:") + _inputPath);
        return;
    }
    // A raised flag looks like the end of the input to the reader, which then returns 0 with sums
    // for only part of the file. Only the flag tells this from success.
    if (_cancel.isRaised()) {
        // The sums of part of the file describe nothing.
        emit failedSignal(tr("Generation was cancelled."));
        return;
    }
    if (zsyncfile_write(outputStream.get(), sumsStream.get(), 8, 16, nullptr, -1, nullptr, 0, nullptr, 0, state.get()) != 0
        || fflush(outputStream.get()) != 0) {
        emit failedSignal(tr("Failed to write zsync metadata file:") + _inputPath);
        return;
    }
    outputStream.reset();
    qCDebug(lcZsyncGenerate) << "Done generation of:" << output.fileName();
    // From here the receiver's handle decides when the file goes; with automatic removal still on,
    // the file would vanish at the end of this scope. The block sums keep it on and are removed.
    output.setAutoRemove(false);
    emit finishedSignal(OwnedFile::take(output.fileName()));
}

} // namespace LNT
