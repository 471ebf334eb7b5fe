#pragma once

// The root object of the suffix plug-in: the loader casts it to
// `PluginFactory` and asks it for new `VfsSuffix` objects.

#include "vfssuffix.h"

#include <QObject>

namespace LNT {

class SuffixVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsSuffix>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.nimbra.PluginFactory" FILE "suffixvfsplugin.json")
    Q_INTERFACES(LNT::PluginFactory)
};

} // namespace LNT
