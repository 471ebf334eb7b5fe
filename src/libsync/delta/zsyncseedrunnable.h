#pragma once

// Parses a fetched control file and seeds the delta state from a local file, on
// the global thread pool.

#include "cancelflag.h"
#include "nimbrasynclib.h"
#include "zsyncstatehandle.h"

#include <QObject>
#include <QRunnable>
#include <QString>

namespace LNT {

/// One-shot seeding job: create it with everything it needs, connect both signals,
/// start it with startOnGlobalThreadPool() (an item job does so through
/// PropagateItemJob::startBackgroundWork). run() emits exactly one of the two
/// signals (queued to receivers on other threads); the pool deletes the runnable.
///
/// Write mode (downloads): every target block found in the seed file is written to
/// `outputPath`, the download's temporary file. Scan mode (uploads): nothing is
/// written; the state records which local blocks the server already holds. Without
/// an output path (scan mode), the state works on an anonymous temporary file that
/// nobody can find or has to delete.
///
/// Raising cancelFlag() stops the reading of the seed file at its next piece; the
/// runnable then hands nothing over and fails with Failure::Cancelled.
class NIMBRASYNC_EXPORT ZsyncSeedRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    enum class SeedMode { Write, Scan };
    /// Why seeding failed.
    enum class Failure {
        /// The control file cannot be parsed: the server's fault, not this machine's.
        UnparsableControlFile,
        /// The local file cannot be opened or read.
        UnreadableSeedFile,
        /// The output file cannot take the blocks found (a full disk, say).
        UnwritableOutputFile,
        /// Something else on this machine failed before the seed file was read:
        /// no memory, or the output or scratch file cannot be created or opened.
        LocalFailure,
        /// The cancel flag was raised.
        Cancelled,
    };
    Q_ENUM(Failure)

    ZsyncSeedRunnable(const QByteArray &controlData, const QString &seedFilePath, const QString &outputPath, SeedMode mode);

    /// The flag that stops this runnable; copies stay valid after it is deleted.
    CancelFlag cancelFlag() const { return _cancel; }

    void run() override;

signals:
    /// Seeding done: `zs` is the seeded state (never null), now the receiver's.
    void finishedSignal(LNT::ZsyncStatePtr zs);
    /// Nothing usable, with its kind: "Unable to parse zsync file.", "Unable to
    /// open file: %1", the system's reason when the output file cannot be written
    /// ("No space left on device"), "Unable to prepare the delta transfer: %1"
    /// with the system's reason, or "Seeding was cancelled.". Only the first is
    /// the control file's fault.
    void failedSignal(LNT::ZsyncSeedRunnable::Failure failure, const QString &errorString);

private:
    static QString localFailureText(int error);

    QByteArray _controlData;
    QString _seedFilePath;
    QString _outputPath;
    bool _scanOnly;
    CancelFlag _cancel;
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::ZsyncSeedRunnable::Failure)
