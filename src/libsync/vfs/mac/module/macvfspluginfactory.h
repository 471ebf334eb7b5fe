#pragma once

// The root object of the Nimbrasync_vfs_mac plug-in: the loader asks it for
// new `VfsMac` objects. Creating one throws std::runtime_error when the
// system extension cannot be reached.

#include "vfs.h"
#include "vfsmac.h"

#include <QObject>

namespace NMB {

class MacVfsPluginFactory : public QObject, public LNT::DefaultPluginFactory<VfsMac>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.nimbra.PluginFactory" FILE "vfsmacmetadata.json")
    Q_INTERFACES(LNT::PluginFactory)
};

} // namespace NMB
