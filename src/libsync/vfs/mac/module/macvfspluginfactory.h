#pragma once

// The root object of the Nimbrasync_vfs_mac plug-in: the loader asks it for
// new `VfsMac` objects. Creating one throws std::runtime_error when the
// system extension cannot be reached.

#include "vfs.h"
#include "vfsmac.h"

#include <QObject>

#include <cstring>

namespace NMB {

/// Also answers the factory template's name when cast by name.
class MacVfsPluginFactoryBase : public QObject, public LNT::DefaultPluginFactory<VfsMac>
{
public:
    void *qt_metacast(const char *className) override
    {
        if (className && std::strcmp(className, "LNT::DefaultPluginFactory<VfsMac>") == 0)
            return static_cast<LNT::DefaultPluginFactory<VfsMac> *>(this);
        return QObject::qt_metacast(className);
    }
};

class MacVfsPluginFactory : public MacVfsPluginFactoryBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.nimbra.PluginFactory" FILE "vfsmacmetadata.json")
    Q_INTERFACES(LNT::PluginFactory)
};

} // namespace NMB
