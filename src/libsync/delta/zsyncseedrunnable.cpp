#include "zsyncseedrunnable.h"

#include "filesystembase.h"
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

ZsyncSeedRunnable::ZsyncSeedRunnable(const QByteArray &controlData, const QString &seedFilePath, const QString &outputPath, SeedMode mode)
    : _controlData(controlData)
    , _seedFilePath(seedFilePath)
    , _outputPath(outputPath)
    , _scanOnly(mode == SeedMode::Scan)
{
    qRegisterMetaType<ZsyncStatePtr>();
    setAutoDelete(true);
}

QString ZsyncSeedRunnable::unparsableControlFileError()
{
    return tr("Unable to parse zsync file.");
}

void ZsyncSeedRunnable::run()
{
    // The control data, read in place through a stream over memory. No data is
    // no control file (and no stream: a stream over nothing is not portable).
    StreamPtr control;
    if (!_controlData.isEmpty())
        control.reset(fmemopen(const_cast<char *>(_controlData.constData()), size_t(_controlData.size()), "rb"));

    const QByteArray outputPath = QFile::encodeName(_outputPath);
    zsync_state *state = control ? zsync_begin(control.get(), _outputPath.isEmpty() ? nullptr : outputPath.constData()) : nullptr;
    control.reset();
    if (!state) {
        emit failedSignal(unparsableControlFileError());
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
        emit failedSignal(tr("Unable to open file: %1").arg(openError));
        return;
    }
    qCInfo(lcZsyncSeed) << "Reading seed file:" << _seedFilePath;
    StreamPtr seed = readStreamOn(seedFile);
    if (!seed) {
        emit failedSignal(tr("Unable to open file: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    zsync_submit_source_file(state, seed.get(), 0, _scanOnly ? 1 : 0);
    seed.reset();
    if (const int writeError = zsync_write_error(state)) {
        // The output file cannot take the blocks (a full disk, say): the
        // device's own reason, since fetching the rest would fail alike.
        emit failedSignal(qt_error_string(writeError));
        return;
    }
    emit finishedSignal(handle);
}

} // namespace LNT
