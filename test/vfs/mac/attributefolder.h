#pragma once

// A temporary folder for tests that need "user." extended attributes. It lies
// under the build tree: /tmp may be a file system without them. Where they are
// not supported, a test says so and skips, or fails under CI=true.

#include "platform/extendedattributes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class AttributeFolder
{
public:
    AttributeFolder()
        : _dir(QString::fromLocal8Bit(qgetenv("LANTERNA_TEST_BINARY_DIR")) + QStringLiteral("/attributes-XXXXXX"))
    {
    }

    bool isValid() const { return _dir.isValid(); }
    QString path() const { return _dir.path(); }
    QString filePath(const QString &relative) const { return _dir.filePath(relative); }

    /// Whether files here can carry "user." attributes; empty when they can,
    /// else why not.
    QString attributeSupportProblem() const
    {
        const QString probe = _dir.filePath(QStringLiteral(".probe"));
        QFile file(probe);
        if (!file.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot create %1").arg(probe);
        file.close();
        const char value = 'x';
        const bool supported = NMB::Platform::setxattr(probe.toUtf8().constData(), "probe", &value, 1) == 0;
        const int error = errno;
        QFile::remove(probe);
        return supported ? QString() : QStringLiteral("no \"user.\" extended attributes in %1 (errno %2)").arg(path()).arg(error);
    }

private:
    QTemporaryDir _dir;
};

/// Skips (fails under CI=true) a test whose folder cannot hold attributes.
#define REQUIRE_USER_ATTRIBUTES(folder)                                                                            \
    do {                                                                                                           \
        QVERIFY((folder).isValid());                                                                               \
        const QString problem = (folder).attributeSupportProblem();                                                \
        if (!problem.isEmpty()) {                                                                                  \
            if (qgetenv("CI") == "true")                                                                           \
                QFAIL(qPrintable(problem));                                                                        \
            QSKIP(qPrintable(problem));                                                                            \
        }                                                                                                          \
    } while (false)
