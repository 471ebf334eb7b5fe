// A process that completes the host's hydration of one placeholder, as the
// host reports a finished download through `updateFetchStatus`, and dies by
// SIGKILL at a chosen file call of the work: what a crash or a `kill -9` in
// the middle of the copy into the sync folder leaves behind.
//
//     wisphydrationchild <service name> <sync folder/> <journal> <file> <download> <call> <occurrence>
//
// The calls counted are those on the folder and anything in it. <call> is the number
// of a NMB::Platform::FileCall. Exit codes: 2 bad arguments or the folder
// could not be started, 3 the chosen call never came.

#include "childfolder.h"
#include "platform/filecalls.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 8) {
        std::fprintf(stderr, "usage: %s <service> <folder/> <journal> <file> <download> <call> <occurrence>\n", argv[0]);
        return 2;
    }
    const QString &serviceName = arguments.at(1);
    const QString &folder = arguments.at(2);
    const QString path = folder + arguments.at(4);
    const QString &download = arguments.at(5);
    const auto chosenCall = NMB::Platform::FileCall(arguments.at(6).toInt());
    const int occurrence = arguments.at(7).toInt();

    ChildFolder child(serviceName, folder, arguments.at(3), &HostCommandRecorder::record);
    if (!child.start())
        return 2;

    // The host reports half of the download first, as it does while it fetches.
    const qint64 size = QFileInfo(download).size();
    bool canceled = false, finished = false;
    if (!child.vfs.updateFetchStatus(download, path, size / 2, canceled, finished, true) || finished)
        return 2;

    std::atomic<int> calls { 0 };
    NMB::Platform::setFileCallHook([&](NMB::Platform::FileCall call, const QString &callPath) {
        if (call == chosenCall && (callPath + QLatin1Char('/')).startsWith(folder) && ++calls == occurrence)
            ::kill(::getpid(), SIGKILL);
        return 0;
    });
    child.vfs.updateFetchStatus(download, path, size, canceled, finished, true);
    return 3;
}
