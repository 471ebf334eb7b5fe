#include "zsyncseedrunnable.h"

#include "filesystembase.h"
#include "threadhandoff.h"
#include "zsync.h"
#include "zsynclogging.h"
#include "zsyncstream.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace LNT {

namespace {

// A read stream of its own over the file's descriptor, at the file's start.
StreamPtr readStreamOn(QFile &file)
{
    StreamPtr stream = streamOn(file, "rb");
    if (stream)
        rewind(stream.get());
    return stream;
}

} // namespace

QString ZsyncSeedRunnable::localFailureText(int error)
{
    return tr("Unable to prepare the delta transfer: %1").arg(qt_error_string(error != 0 ? error : EIO));
}

ZsyncSeedRunnable::ZsyncSeedRunnable(const QByteArray &controlData, const QString &seedFilePath, const QString &outputPath, SeedMode mode)
    : _controlData(controlData)
    , _seedFilePath(seedFilePath)
    , _outputPath(outputPath)
    , _scanOnly(mode == SeedMode::Scan)
{
    qRegisterMetaType<ZsyncStatePtr>();
    qRegisterMetaType<ZsyncSeedRunnable::Failure>();
    setAutoDelete(true);
}

void ZsyncSeedRunnable::run()
{
    // Everything set up before the start (see startOnGlobalThreadPool).
    markHandoffAcquire(this);
    if (_cancel.isRaised()) {
        emit failedSignal(Failure::Cancelled, tr("Seeding was cancelled."));
        return;
    }
    // The control data, read in place through a stream over memory. No data is
    // no control file (and no stream: a stream over nothing is not portable).
    StreamPtr control;
    if (!_controlData.isEmpty()) {
        control.reset(fmemopen(const_cast<char *>(_controlData.constData()), size_t(_controlData.size()), "rb"));
        if (!control) {
            emit failedSignal(Failure::LocalFailure, localFailureText(errno));
            return;
        }
    }

    const QByteArray outputPath = QFile::encodeName(_outputPath);
    int localError = 0;
    zsync_state *state = control
        ? zsync_begin_telling_why(control.get(), _outputPath.isEmpty() ? nullptr : outputPath.constData(), &localError)
        : nullptr;
    control.reset();
    if (!state && localError != 0) {
        // This machine failed (memory, the output or scratch file): the control
        // file may well be sound, and it stays the server's.
        emit failedSignal(Failure::LocalFailure, localFailureText(localError));
        return;
    }
    if (!state) {
        emit failedSignal(Failure::UnparsableControlFile, tr("Unable to parse zsync file."));
        return;
    }
    ZsyncStatePtr handle = makeZsyncStatePtr(state);
    if (_outputPath.isEmpty()) {
        // The state's own file stays open through its descriptor: its name is
        // given up at once, so nothing is left behind whatever happens next.
        if (char *name = rcksum_filename(state->rs)) {
            unlink(name);
            free(name);
        }
    }

    QFile seedFile(_seedFilePath);
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&seedFile, &openError, 0)) {
        emit failedSignal(Failure::UnreadableSeedFile, tr("Unable to open file: %1").arg(openError));
        return;
    }
    qCInfo(lcZsyncSeed) << "Reading seed file:" << _seedFilePath;
    // Read through a stream that ends early once the flag is raised.
    StreamPtr seed = cancellableReadStream(readStreamOn(seedFile), _cancel);
    if (!seed) {
        emit failedSignal(Failure::UnreadableSeedFile, tr("Unable to open file: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    zsync_submit_source_file(state, seed.get(), 0, _scanOnly ? 1 : 0);
    seed.reset();
    if (_cancel.isRaised()) {
        // A state seeded from part of the file is no result: it goes with its handle.
        emit failedSignal(Failure::Cancelled, tr("Seeding was cancelled."));
        return;
    }
    if (const int writeError = zsync_write_error(state)) {
        // The output file cannot take the blocks (a full disk, say): the
        // device's own reason, since fetching the rest would fail alike.
        emit failedSignal(Failure::UnwritableOutputFile, qt_error_string(writeError));
        return;
    }
    emit finishedSignal(handle);
}

} // namespace LNT
