// A process that dehydrates one file of a sync folder, as the engine does,
// and dies by SIGKILL at a chosen file call of the work: what a crash or a
// `kill -9` in the middle of a dehydration leaves behind.
//
//     wispdehydrationchild <service name> <sync folder/> <journal> <file> <call> <occurrence>
//
// <call> is the number of a NMB::Platform::FileCall. Exit codes: 2 bad
// arguments or the folder could not be started, 3 the chosen call never came.

#include "childfolder.h"
#include "filecallfault.h"
#include "syncfileitem.h"

#include <QCoreApplication>

#include <cstdio>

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
    const auto call = NMB::Platform::FileCall(arguments.at(5).toInt());
    const int occurrence = arguments.at(6).toInt();

    ChildFolder child(serviceName, folder, arguments.at(3), &HostCommandRecorder::record);
    if (!child.start())
        return 2;

    FileCallFault fault(folder + file, call, occurrence, FileCallFault::killProcess());
    LNT::SyncFileItem item;
    item._file = file;
    child.vfs.dehydratePlaceholder(item, true);
    return fault.hasActed() ? 0 : 3;
}
