#pragma once

// Parses a fetched control file and seeds the delta state from a local file, on
// the global thread pool.

#include "nimbrasynclib.h"
#include "zsyncstatehandle.h"

#include <QObject>
#include <QRunnable>
#include <QString>

namespace LNT {

/// One-shot seeding job: create it with everything it needs, connect both signals,
/// start it on QThreadPool::globalInstance(). run() emits exactly one of the two
/// signals (queued to receivers on other threads); the pool deletes the runnable.
///
/// Write mode (downloads): every target block found in the seed file is written to
/// `outputPath`, the download's temporary file. Scan mode (uploads): nothing is
/// written; the state records which local blocks the server already holds. Without
/// an output path (scan mode), the state works on an anonymous temporary file that
/// nobody can find or has to delete.
class NIMBRASYNC_EXPORT ZsyncSeedRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    enum class SeedMode { Write, Scan };

    ZsyncSeedRunnable(const QByteArray &controlData, const QString &seedFilePath, const QString &outputPath, SeedMode mode);

    void run() override;

    /// The failure text of a control file that cannot be parsed: the one failure
    /// that is the server's, not this machine's.
    static QString unparsableControlFileError();

signals:
    /// Seeding done: `zs` is the seeded state (never null), now the receiver's.
    void finishedSignal(LNT::ZsyncStatePtr zs);
    /// Nothing usable: "Unable to parse zsync file.", "Unable to open file: %1", or
    /// the system's reason when the output file cannot be written ("No space left
    /// on device").
    void failedSignal(const QString &errorString);

private:
    QByteArray _controlData;
    QString _seedFilePath;
    QString _outputPath;
    bool _scanOnly;
};

} // namespace LNT
