// A process that queues the hydration of placeholders pinned to stay local,
// as the status tracker does, while the host is busy and fetches nothing,
// then dies by SIGKILL: what a crash with hydrations still waiting leaves.
//
//     wispqueuedhydrationchild <service name> <sync folder/> <journal> <file>...
//
// Exit codes: 2 bad arguments or the folder could not be started, 3 a file's
// hydration was not flagged in the journal.

#include "childfolder.h"
#include "syncfilestatus.h"
#include "syncjournalfilerecord.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

/// The host: answers everything but the fetches, which never end.
void busyHost(const char *command)
{
    if (std::strncmp(command, "MAKE_AVAILABLE_LOCALLY_DIRECT:", 30) != 0)
        return;
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 5) {
        std::fprintf(stderr, "usage: %s <service> <folder/> <journal> <file>...\n", argv[0]);
        return 2;
    }
    const QString &serviceName = arguments.at(1);
    const QString &folder = arguments.at(2);
    const QStringList files = arguments.mid(4);

    ChildFolder child(serviceName, folder, arguments.at(3), &busyHost);
    if (!child.start())
        return 2;

    for (const QString &file : files)
        child.vfs.fileStatusChanged(folder + file, LNT::SyncFileStatus::Sync);
    // Each is flagged in the step that queues it.
    for (const QString &file : files) {
        LNT::SyncJournalFileRecord record;
        if (!child.journal.getFileRecord(file, &record) || !record.isValid() || !record._hydrating) {
            std::fprintf(stderr, "the hydration of %s was not flagged\n", qPrintable(file));
            return 3;
        }
    }
    ::kill(::getpid(), SIGKILL);
    return 0;
}
