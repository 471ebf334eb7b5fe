// A process that dehydrates one file of a sync folder, as the engine does,
// and dies by SIGKILL at a chosen file call of the work: what a crash or a
// `kill -9` in the middle of a dehydration leaves behind.
//
//     wispdehydrationchild <service name> <sync folder/> <journal> <file> <call> <occurrence>
//
// <call> is the number of a NMB::Platform::FileCall, or "pin-statement": the
// process dies right before the journal's first write of a pin state in the
// work (<occurrence> unused). Exit codes: 2 bad arguments or the folder could
// not be started, 3 the chosen call never came.

#include "childfolder.h"
#include "filecallfault.h"
#include "syncfileitem.h"

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sqlite3.h>
#include <unistd.h>

namespace {

std::atomic<bool> killAtPinStatement { false };

int onStatement(unsigned, void *, void *statement, void *)
{
    const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
    static const char pinWrite[] = "INSERT OR REPLACE INTO flags";
    if (killAtPinStatement && sql && std::strncmp(sql, pinWrite, sizeof pinWrite - 1) == 0)
        ::kill(::getpid(), SIGKILL);
    return 0;
}

int traceConnection(sqlite3 *database, char **, const sqlite3_api_routines *)
{
    sqlite3_trace_v2(database, SQLITE_TRACE_STMT, onStatement, nullptr);
    return SQLITE_OK;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 7) {
        std::fprintf(stderr, "usage: %s <service> <folder/> <journal> <file> <call> <occurrence>\n", argv[0]);
        return 2;
    }
    const QString &serviceName = arguments.at(1);
    const QString &folder = arguments.at(2);
    const QString &file = arguments.at(4);
    const bool atPinStatement = arguments.at(5) == QLatin1String("pin-statement");
    const auto call = NMB::Platform::FileCall(arguments.at(5).toInt());
    const int occurrence = atPinStatement ? 0 : arguments.at(6).toInt();
    // Every connection the journal opens is watched.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(traceConnection));

    ChildFolder child(serviceName, folder, arguments.at(3), &HostCommandRecorder::record);
    if (!child.start())
        return 2;

    FileCallFault fault(folder + file, call, occurrence, FileCallFault::killProcess());
    killAtPinStatement = atPinStatement;
    LNT::SyncFileItem item;
    item._file = file;
    child.vfs.dehydratePlaceholder(item, true);
    return fault.hasActed() ? 0 : 3;
}
