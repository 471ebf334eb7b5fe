// A virtual-file plug-in for the loader tests. Compile definitions choose its
// fault: TEST_PLUGIN_THROWS makes the Vfs constructor throw, as a plug-in does
// when it cannot reach its system service; TEST_PLUGIN_NOT_A_FACTORY gives a
// root object without the factory interface.

#include "vfs.h"

#include <QObject>

#include <stdexcept>

namespace {

class TestPluginVfs : public LNT::VfsOff
{
    Q_OBJECT

public:
    TestPluginVfs(LNT::ExecuteCommand executeCommand, QObject *parent)
        : VfsOff(executeCommand, parent)
    {
#ifdef TEST_PLUGIN_THROWS
        throw std::runtime_error("service not reachable");
#endif
    }

    Mode mode() const override { return Suffix; }
    QString fileSuffix() const override { return QStringLiteral(".nimbra"); }
};

} // namespace

#ifdef TEST_PLUGIN_NOT_A_FACTORY
class TestVfsPluginFactory : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TEST_PLUGIN_IID FILE "testplugin.json")
};
#else
class TestVfsPluginFactory : public QObject, public LNT::DefaultPluginFactory<TestPluginVfs>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TEST_PLUGIN_IID FILE "testplugin.json")
    Q_INTERFACES(LNT::PluginFactory)
};
#endif

#include "testplugin.moc"
