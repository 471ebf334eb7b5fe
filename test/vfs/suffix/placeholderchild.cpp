// A process that writes one suffix placeholder through the plug-in, as the
// download job does, and dies by SIGKILL at the first byte it writes into a
// file: what a crash or a `kill -9` between creating the placeholder's file
// and writing its byte leaves behind.
//
//     suffixplaceholderchild <sync folder/> <journal> create <placeholder> <modification time>
//     suffixplaceholderchild <sync folder/> <journal> dehydrate <file> <modification time>
//
// "create" writes a new placeholder (relative path with the suffix);
// "dehydrate" turns the hydrated file into its placeholder. Exit codes: 2 bad
// arguments or the plug-in could not be started, 3 no byte was ever written.

#include "filesizelimit.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "vfs.h"

#include <QCoreApplication>

#include <cstdio>
#include <sys/resource.h>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString operation = arguments.value(3);
    if (arguments.size() != 6 || (operation != QLatin1String("create") && operation != QLatin1String("dehydrate"))) {
        std::fprintf(stderr, "usage: %s <folder/> <journal> create|dehydrate <file> <modification time>\n", argv[0]);
        return 2;
    }
    const QString &file = arguments.at(4);

    LNT::SyncJournalDb journal(arguments.at(2));
    const std::unique_ptr<LNT::Vfs> vfs = LNT::createVfsFromPlugin(LNT::Vfs::Suffix, nullptr);
    if (!vfs)
        return 2;
    LNT::VfsSetupParams params;
    params.localPath = arguments.at(1);
    params.journal = &journal;
    QString error;
    if (!vfs->start(params, error))
        return 2;

    LNT::SyncFileItem item;
    item._file = item._originalFile = file;
    item._modtime = arguments.at(5).toLongLong();
    item._type = ItemTypeVirtualFile;
    if (operation == QLatin1String("dehydrate")) {
        item._type = ItemTypeVirtualFileDehydration;
        item._renameTarget = file + vfs->fileSuffix();
    }

    // No core file: the death stands for a `kill -9`.
    const rlimit noCore { 0, 0 };
    setrlimit(RLIMIT_CORE, &noCore);
    FileSizeLimit limit(0, FileSizeLimit::AtTheLimit::KillProcess);
    if (operation == QLatin1String("create"))
        vfs->createPlaceholder(item);
    else
        vfs->dehydratePlaceholder(item, true);
    return 3;
}
