#pragma once

// A home folder of its own for a test program, so that what the sync code
// keeps per user (settings, plug-in data) never lands in the real home.

#include <QTemporaryDir>

namespace LNT {
namespace Test {

    /// A temporary folder that HOME and XDG_DATA_HOME point into once entered.
    ///
    ///     IsolatedHome _home;
    ///     void initTestCase() { QVERIFY(_home.enter()); }
    class IsolatedHome
    {
    public:
        /// Points HOME at the folder and XDG_DATA_HOME at "data" inside it;
        /// false if the folder could not be made.
        bool enter()
        {
            if (!_folder.isValid())
                return false;
            qputenv("HOME", _folder.path().toUtf8());
            qputenv("XDG_DATA_HOME", (_folder.path() + QStringLiteral("/data")).toUtf8());
            return true;
        }

    private:
        QTemporaryDir _folder;
    };

} // namespace Test
} // namespace LNT
