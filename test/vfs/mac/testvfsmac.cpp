// Members of the macOS plug-in's Vfs that the loader's interface does not
// reach: marking excluded paths.

#include "attributefolder.h"
#include "fakewispextension.h"
#include "vfsmac.h"

#include <QCoreApplication>
#include <QTest>

using namespace WispTest;

class TestVfsMac : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FakeWispExtension> _fake;
    std::unique_ptr<AttributeFolder> _folder;

private slots:
    void initTestCase()
    {
        QCoreApplication::instance()->setProperty("WispExtMachName", QStringLiteral("com.corvane.test.wisp"));
        _fake = FakeWispExtension::create(QStringLiteral("com.corvane.test.wisp"));
    }

    void init()
    {
        _folder = std::make_unique<AttributeFolder>();
        REQUIRE_USER_ATTRIBUTES(*_folder);
        HostCommandRecorder::clear();
    }

    void excludeMarksPinAndStatus()
    {
        QVERIFY(buildTree(_folder->path(), { "f:O:U", "g:-:-" }));
        NMB::VfsMac vfs(&HostCommandRecorder::record);
        const QString file = _folder->filePath("f");
        vfs.exclude(file);
        QCOMPARE(pin(file), QByteArray("E"));
        QCOMPARE(status(file), QByteArray("F"));
        QCOMPARE(HostCommandRecorder::commands(), QStringList { "STATUS:OK:" + file });
        QVERIFY(vfs.isExcluded(file));

        // Without a pin written, the status stays as it was.
        const QString missing = _folder->filePath("missing");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Call to setxattr failed for file"));
        QTest::ignoreMessage(QtCriticalMsg, "Error in vfsSetPinState!");
        vfs.exclude(missing);
        QVERIFY(!QFile::exists(missing));
    }
};

QTEST_GUILESS_MAIN(TestVfsMac)
#include "testvfsmac.moc"
