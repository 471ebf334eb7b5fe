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

    // A hydrated placeholder excluded is marked so; an online-only one holds
    // no content and keeps its marks, and a plain file stays unmarked.
    void excludeMarksPinAndStatus()
    {
        QVERIFY(buildTree(_folder->path(), { "f:F:P", "o:O:U", "g:-:-" }));
        NMB::VfsMac vfs(&HostCommandRecorder::record);
        const QString file = _folder->filePath("f");
        vfs.exclude(file);
        QCOMPARE(pin(file), QByteArray("E"));
        QCOMPARE(status(file), QByteArray("F"));
        QVERIFY(vfs.isExcluded(file));

        const QString onlineOnly = _folder->filePath("o");
        vfs.exclude(onlineOnly);
        QCOMPARE(status(onlineOnly), QByteArray("O"));
        QCOMPARE(pin(onlineOnly), QByteArray("U"));
        const QString plain = _folder->filePath("g");
        vfs.exclude(plain);
        QVERIFY(status(plain).isNull());
        QVERIFY(pin(plain).isNull());
        QCOMPARE(HostCommandRecorder::commands(), QStringList());

        // Nothing is made at a missing path.
        const QString missing = _folder->filePath("missing");
        vfs.exclude(missing);
        QVERIFY(!QFile::exists(missing));
    }
};

QTEST_GUILESS_MAIN(TestVfsMac)
#include "testvfsmac.moc"
