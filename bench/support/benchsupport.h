#pragma once

// Helpers the benchmark programs share: the files they measure on, the CPU
// time they report, the start of the test-server program and the scratch
// folder a transfer benchmark works in.

#include "account.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace LNT {
namespace Test {
class TestServerProcess;
}

namespace Bench {

/// `size` random bytes, the same for the same seed.
QByteArray randomContent(qint64 size, quint32 seed);

/// Writes `content` as the whole file at `path`; false when it cannot.
bool writeFile(const QString &path, const QByteArray &content);

enum class Durability {
    /// Written to the page cache.
    Flushed,
    /// On disk as well: a writer measured afterwards does not wait for these pages.
    Synced,
};

/// A file of `size` incompressible bytes from a fixed seed (two calls give the
/// same bytes), with one '!' inserted before offset `insertAt` when that lies in
/// the file (the file is then a byte longer).
bool generateFile(const QString &path, qint64 size, qint64 insertAt, Durability durability);

/// The user and system CPU seconds used so far (RUSAGE_SELF or RUSAGE_CHILDREN).
double cpuSeconds(int who = RUSAGE_SELF);

/// An account on the started test-server program's WebDAV folder, with
/// credentials that send nothing.
AccountPtr serverAccount(const Test::TestServerProcess &server);

/// Starts the test-server program (output captured, `readyTimeoutMs` to come up);
/// on failure says so on stderr and returns false.
bool startTestServer(Test::TestServerProcess &server, int readyTimeoutMs);

/// A transfer benchmark's scratch space: one temporary folder holding the
/// folder the test-server program serves and the local sync folder, both made.
class Workspace
{
public:
    Workspace();

    /// False when the temporary folder or either folder in it could not be made.
    bool isValid() const { return _valid; }
    /// The temporary folder itself.
    QString path() const { return _work.path(); }
    /// `name` inside the temporary folder.
    QString filePath(const QString &name) const { return _work.filePath(name); }
    /// The folder the test-server program serves.
    QString serverRoot() const { return _work.filePath(QStringLiteral("server")); }
    /// The local sync folder, ending in '/'.
    QString localFolder() const { return _work.filePath(QStringLiteral("local")) + QLatin1Char('/'); }

private:
    QTemporaryDir _work;
    bool _valid;
};

} // namespace Bench
} // namespace LNT
