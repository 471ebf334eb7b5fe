// A process that works on a suffix-mode sync folder through the plug-in, as
// the sync does, and dies by SIGKILL the moment a given file has been removed,
// or another file renamed onto it: what a crash or a `kill -9` right after
// that removal or rename leaves behind, with nothing after it (journal, pin
// states) done.
//
//     suffixunlinkkillchild <sync folder/> <journal> <file to die after removing> dehydrate|create <file> <modification time>
//     suffixunlinkkillchild <sync folder/> <journal> <file to die after removing> sync <server URL> <WebDAV path>
//     suffixunlinkkillchild <sync folder/> <journal> - pin <path> keeplocal|cloudonly|unset|fromparent
//
// "dehydrate" turns the hydrated file (relative path) into its placeholder;
// "create" writes the new placeholder (relative path with the suffix);
// "sync" runs one whole sync against the server, without authentication, as
// the test fixtures do; "pin" sets a pin state (the empty path is the sync
// folder) and exits 0, for scripts that drive runs of this program. The file
// to die at is relative to the sync folder ("-" for a run that is not to
// die).
// Exit codes: 2 bad arguments or the plug-in could not be started, 3 the file
// was never removed (nor renamed onto) by a dehydration or a placeholder
// write; a sync that never did exits 0 when the run succeeded and 1 when it
// failed.

#include "account.h"
#include "dummycredentials.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

/// The full path whose removal, or a rename onto it, kills the process;
/// empty until it is chosen.
QByteArray killAfterRemoving;

void killIfChosen(int result, const char *path)
{
    if (result == 0 && !killAfterRemoving.isEmpty() && std::strcmp(path, killAfterRemoving.constData()) == 0)
        ::kill(::getpid(), SIGKILL);
}

} // namespace

// Stands in front of the C library's unlink() for every caller in this
// process, Qt's file removal included: the kill lands right after the file is
// gone, where the disk sees it.
extern "C" int unlink(const char *path)
{
    using Unlink = int (*)(const char *);
    static const auto systemUnlink = reinterpret_cast<Unlink>(::dlsym(RTLD_NEXT, "unlink"));
    const int result = systemUnlink(path);
    killIfChosen(result, path);
    return result;
}

// The same for a rename onto the file, by whichever call makes it (the sync's
// own code calls rename(), Qt's renameat2()).
extern "C" int rename(const char *from, const char *to)
{
    using Rename = int (*)(const char *, const char *);
    static const auto systemRename = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const int result = systemRename(from, to);
    killIfChosen(result, to);
    return result;
}

extern "C" int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags)
{
    using Renameat2 = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto systemRenameat2 = reinterpret_cast<Renameat2>(::dlsym(RTLD_NEXT, "renameat2"));
    const int result = systemRenameat2(fromFolder, from, toFolder, to, flags);
    killIfChosen(result, to);
    return result;
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString operation = arguments.value(4);
    const QStringList operations { QStringLiteral("dehydrate"), QStringLiteral("create"), QStringLiteral("sync"),
        QStringLiteral("pin") };
    if (arguments.size() != 7 || !operations.contains(operation)) {
        std::fprintf(stderr,
            "usage: %s <folder/> <journal> <file to die after removing> dehydrate|create <file> <modification time>\n"
            "       %s <folder/> <journal> <file to die after removing> sync <server URL> <WebDAV path>\n"
            "       %s <folder/> <journal> - pin <path> keeplocal|cloudonly|unset|fromparent\n",
            argv[0], argv[0], argv[0]);
        return 2;
    }
    const QString &folder = arguments.at(1);

    LNT::SyncJournalDb journal(arguments.at(2));
    const QSharedPointer<LNT::Vfs> vfs(LNT::createVfsFromPlugin(LNT::Vfs::Suffix, nullptr).release());
    if (!vfs)
        return 2;
    LNT::AccountPtr account;
    if (operation == QLatin1String("sync")) {
        account = LNT::Account::create();
        account->setUrl(QUrl(arguments.at(5)));
        account->setDavPath(arguments.at(6));
        account->setCredentials(new LNT::DummyCredentials);
    }
    LNT::VfsSetupParams params;
    params.localPath = folder;
    params.remotePath = QStringLiteral("/");
    params.account = account;
    params.journal = &journal;
    QString error;
    if (!vfs->start(params, error))
        return 2;

    if (operation == QLatin1String("pin")) {
        const QMap<QString, LNT::PinState> states { { QStringLiteral("keeplocal"), LNT::PinState::KeepLocal },
            { QStringLiteral("cloudonly"), LNT::PinState::CloudOnly }, { QStringLiteral("unset"), LNT::PinState::Unset },
            { QStringLiteral("fromparent"), LNT::PinState::FromParent } };
        const auto state = states.constFind(arguments.at(6));
        if (state == states.cend())
            return 2;
        return vfs->setPinState(arguments.at(5), *state) ? 0 : 1;
    }

    // No core file: the death stands for a `kill -9`.
    const rlimit noCore { 0, 0 };
    setrlimit(RLIMIT_CORE, &noCore);
    killAfterRemoving = QFile::encodeName(folder + arguments.at(3));

    if (operation == QLatin1String("dehydrate") || operation == QLatin1String("create")) {
        const QString &file = arguments.at(5);
        LNT::SyncFileItem item;
        item._file = file;
        item._modtime = arguments.at(6).toLongLong();
        if (operation == QLatin1String("create")) {
            item._type = ItemTypeVirtualFile;
            vfs->createPlaceholder(item);
        } else {
            item._renameTarget = file + vfs->fileSuffix();
            item._type = ItemTypeVirtualFileDehydration;
            vfs->dehydratePlaceholder(item, true);
        }
        return 3;
    }

    LNT::SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);
    LNT::SyncOptions options;
    options._vfs = vfs;
    LNT::SyncEngine engine(account, folder, QStringLiteral("/"), &journal);
    engine.setOptions(options);
    // Every item that failed is named on standard error, for scripts that
    // check that a run which fails a file does not report success.
    QObject::connect(&engine, &LNT::SyncEngine::itemCompleted, &application, [](const LNT::SyncFileItemPtr &item) {
        switch (item->_status) {
        case LNT::SyncFileItem::FatalError:
        case LNT::SyncFileItem::NormalError:
        case LNT::SyncFileItem::SoftError:
        case LNT::SyncFileItem::DetailError:
        case LNT::SyncFileItem::BlacklistedError:
            std::fprintf(stderr, "failed item: %s: %s\n", qPrintable(item->_file), qPrintable(item->_errorString));
            break;
        default:
            break;
        }
    });
    QObject::connect(&engine, &LNT::SyncEngine::finished, &application,
        [&application](bool success) { application.exit(success ? 0 : 1); });
    engine.startSync();
    return application.exec();
}
