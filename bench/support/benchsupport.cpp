/*
 * Makes reproducible input files for the benchmarks, starts the server process they talk to and
 * reads the CPU time they use. The file helpers report a failure through their return value and
 * leave a partly written file in place. startTestServer() comes before serverAccount(), which
 * builds the account from the URLs of the running server. Workspace creates its folders in the
 * constructor and keeps only the result, so callers check isValid() before using the paths.
 */
#include "benchsupport.h"

#include "dummycredentials.h"
#include "testserverprocess.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cstdio>
#include <unistd.h>

namespace LNT {
namespace Bench {

QByteArray randomContent(qint64 size, quint32 seed)
{
    QByteArray content(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / qsizetype(sizeof(quint32)));
    return content;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool generateFile(const QString &path, qint64 size, qint64 insertAt, Durability durability)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Incompressible content that no tool can shortcut, from a fixed seed.
    QByteArray block(4 << 20, Qt::Uninitialized);
    // Must not be zero, since xorshift maps zero to itself. The state runs on across blocks, so
    // the 4 MiB blocks differ from each other.
    quint64 state = 0x9E3779B97F4A7C15ull;
    for (qint64 written = 0; written < size;) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (qsizetype i = 0; i < block.size() / qsizetype(sizeof(quint64)); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        const qint64 chunk = qMin<qint64>(block.size(), size - written);
        // The half-open range matches in one block at most. With insertAt 5000000 it is the second
        // block: written is 4194304, so before is 805696. The '!' is not counted in written, and a
        // negative insertAt matches nowhere.
        if (insertAt >= written && insertAt < written + chunk) {
            const qint64 before = insertAt - written;
            if (file.write(block.constData(), before) != before || !file.putChar('!')
                || file.write(block.constData() + before, chunk - before) != chunk - before)
                return false;
        } else if (file.write(block.constData(), chunk) != chunk) {
            return false;
        }
        written += chunk;
    }
    // fsync() covers only what the kernel already has, so QFile's own buffer goes out first.
    if (!file.flush())
        return false;
    return durability == Durability::Flushed || fsync(file.handle()) == 0;
}

double cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

AccountPtr serverAccount(const Test::TestServerProcess &server)
{
    AccountPtr account = Account::create();
    account->setUrl(server.url());
    account->setDavPath(server.webDavUrl().path());
    account->setCredentials(new DummyCredentials);
    return account;
}

bool startTestServer(Test::TestServerProcess &server, int readyTimeoutMs)
{
    server.setErrorOutput(Test::TestServerProcess::ErrorOutput::Captured);
    server.setReadyTimeout(readyTimeoutMs);
    if (server.start())
        return true;
    fprintf(stderr, "the test-server program did not start: %s\n", qPrintable(server.errorString()));
    return false;
}

// _work is declared before _valid and so exists when serverRoot() and localFolder() ask it for
// paths.
Workspace::Workspace()
    : _valid(_work.isValid() && QDir().mkpath(serverRoot()) && QDir().mkpath(localFolder()))
{
}

} // namespace Bench
} // namespace LNT
