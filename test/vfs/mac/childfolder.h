#pragma once

// The sync folder of a child process that dies in the middle of the plug-in's
// work: the plug-in started on the folder and its journal, as the engine starts
// it, behind a fake system extension under the test's service name.

#include "fakewispextension.h"
#include "syncjournaldb.h"
#include "vfsmac.h"

#include <QCoreApplication>

#include <memory>

/// The members come up in this order: the extension before the plug-in that
/// connects to it.
struct ChildFolder
{
    /// Needs the process's application object.
    ChildFolder(const QString &serviceName, const QString &folder, const QString &journalPath, LNT::ExecuteCommand host)
        : extension(serviceExtension(serviceName))
        , journal(journalPath)
        , vfs(host)
        , folder(folder)
    {
    }

    /// False when the plug-in could not start on the folder.
    bool start()
    {
        LNT::VfsSetupParams params;
        params.localPath = folder;
        params.journal = &journal;
        QString error;
        return vfs.start(params, error);
    }

    static std::shared_ptr<FakeWispExtension> serviceExtension(const QString &serviceName)
    {
        QCoreApplication::instance()->setProperty("WispExtMachName", serviceName);
        return FakeWispExtension::create(serviceName);
    }

    const std::shared_ptr<FakeWispExtension> extension;
    LNT::SyncJournalDb journal;
    NMB::VfsMac vfs;
    const QString folder;
};
