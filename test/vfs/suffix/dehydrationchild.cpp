// A process that dehydrates one file of a suffix-mode sync folder through the
// plug-in, as the download job does, and dies by SIGKILL the moment the
// hydrated file has been removed: the placeholder is in place, while neither
// the pin state nor the journal has followed. What a crash or a `kill -9` at
// that instant leaves behind.
//
//     suffixdehydrationchild <sync folder/> <journal> <file> <modification time>
//
// Exit codes: 2 bad arguments or the plug-in could not be started, 3 the file
// was never removed.

#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <dlfcn.h>
#include <unistd.h>

namespace {

/// The full path whose removal kills the process; empty until it is chosen.
QByteArray killAfterRemoving;

} // namespace

// Stands in front of the C library's unlink() for every caller in this
// process, Qt's file removal included: the kill lands right after the file is
// gone, where the disk sees it.
extern "C" int unlink(const char *path)
{
    using Unlink = int (*)(const char *);
    static const auto systemUnlink = reinterpret_cast<Unlink>(::dlsym(RTLD_NEXT, "unlink"));
    const int result = systemUnlink(path);
    if (result == 0 && !killAfterRemoving.isEmpty() && std::strcmp(path, killAfterRemoving.constData()) == 0)
        ::kill(::getpid(), SIGKILL);
    return result;
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: %s <folder/> <journal> <file> <modification time>\n", argv[0]);
        return 2;
    }
    const QString &folder = arguments.at(1);
    const QString &file = arguments.at(3);

    LNT::SyncJournalDb journal(arguments.at(2));
    const std::unique_ptr<LNT::Vfs> vfs = LNT::createVfsFromPlugin(LNT::Vfs::Suffix, nullptr);
    if (!vfs)
        return 2;
    LNT::VfsSetupParams params;
    params.localPath = folder;
    params.remotePath = QStringLiteral("/");
    params.journal = &journal;
    QString error;
    if (!vfs->start(params, error))
        return 2;

    LNT::SyncFileItem item;
    item._file = file;
    item._renameTarget = file + vfs->fileSuffix();
    item._type = ItemTypeVirtualFileDehydration;
    item._modtime = arguments.at(4).toLongLong();
    killAfterRemoving = QFile::encodeName(folder + file);
    vfs->dehydratePlaceholder(item, true);
    return 3;
}
