#pragma once

// Writes the control file of a local file, on the global thread pool.

#include "cancelflag.h"
#include "nimbrasynclib.h"
#include "ownedfile.h"

#include <QObject>
#include <QRunnable>
#include <QString>

#include <cstdio>

namespace LNT {

/// The writer's stream-error callback: a warning "Zsync error: <operation>: <reason>"
/// on "sync.propagate.zsync.generate". The user data is ignored.
NIMBRASYNC_EXPORT void log_zsync_errors(const char *operation, FILE *stream, void *userData);

/// One-shot generation job: create it, connect both signals, start it with
/// startOnGlobalThreadPool() (an item job does so through
/// PropagateItemJob::startBackgroundWork). run() emits exactly one of the two
/// signals; the pool deletes the runnable. Its temporary files go into the
/// temporary folder (QDir::tempPath()); it fails when that folder does not exist.
/// The control file uses 1 MiB blocks and
/// the hash lengths 1, 8 and 16. No temporary file of the runnable remains except
/// the one handed over by finishedSignal, whose handle removes it once the
/// receiver (or a queued signal nobody receives) drops it. Raising cancelFlag()
/// stops the reading of the input at its next piece and ends in failedSignal.
class NIMBRASYNC_EXPORT ZsyncGenerateRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit ZsyncGenerateRunnable(const QString &inputPath);

    /// The flag that stops this runnable; copies stay valid after it is deleted.
    CancelFlag cancelFlag() const { return _cancel; }

    void run() override;

signals:
    void finishedSignal(LNT::OwnedFile generatedFile);
    void failedSignal(const QString &errorString);

private:
    QString _inputPath;
    CancelFlag _cancel;
};

} // namespace LNT
