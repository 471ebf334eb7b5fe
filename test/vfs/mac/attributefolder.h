#pragma once

// A temporary folder for tests that need "user." extended attributes. It lies
// under the build tree: /tmp may be a file system without them. Where they are
// not supported, a test says so and skips, or fails under CI=true. Also
// helpers that read, write and lay out placeholder attributes.

#include "platform/extendedattributes.h"
#include "wispextconnector.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace WispTest {

using NMB::WispExtConnector;

/// The attribute's value, or a null array when there is none.
inline QByteArray attribute(const QString &path, const char *name)
{
    char buffer[64];
    const ssize_t length = NMB::Platform::getxattr(path.toUtf8().constData(), name, buffer, sizeof buffer);
    return length < 0 ? QByteArray() : QByteArray(buffer, int(length));
}

inline bool setAttribute(const QString &path, const char *name, const QByteArray &value)
{
    return NMB::Platform::setxattr(path.toUtf8().constData(), name, value.constData(), size_t(value.size())) == 0;
}

inline QByteArray status(const QString &path)
{
    return attribute(path, WispExtConnector::statusAttributeName);
}

inline QByteArray pin(const QString &path)
{
    return attribute(path, WispExtConnector::pinStateAttributeName);
}

/// Creates or truncates the file with exactly this content.
inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

/// The file's whole content; "<unreadable>" when it cannot be read.
inline QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

/// Builds entries written "path:status:pin" below the root; a path ending in
/// "/" is a folder, "-" leaves an attribute out.
inline bool buildTree(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QStringList fields = entry.split(QLatin1Char(':'));
        if (fields.size() != 3)
            return false;
        const QString path = root + QLatin1Char('/') + fields.at(0);
        if (fields.at(0).endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(path))
                return false;
        } else if (!writeFile(path, "content")) {
            return false;
        }
        const QString cleanPath = QDir::cleanPath(path);
        if (fields.at(1) != QLatin1String("-")
            && !setAttribute(cleanPath, WispExtConnector::statusAttributeName, fields.at(1).toLatin1()))
            return false;
        if (fields.at(2) != QLatin1String("-")
            && !setAttribute(cleanPath, WispExtConnector::pinStateAttributeName, fields.at(2).toLatin1()))
            return false;
    }
    return true;
}

/// "path:status" for each path, "-" for none.
inline QStringList statuses(const QString &root, const QStringList &paths)
{
    QStringList result;
    for (const QString &path : paths) {
        const QByteArray value = status(root + QLatin1Char('/') + path);
        result.append(path + QLatin1Char(':') + (value.isNull() ? QStringLiteral("-") : QString::fromLatin1(value)));
    }
    return result;
}

/// Whether files in `folder` can carry "user." attributes; empty when they
/// can, else why not. The probe file it writes is gone when it returns.
inline QString attributeSupportProblem(const QString &folder)
{
    const QString probe = folder + QStringLiteral("/.attribute-probe");
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot create %1").arg(probe);
    file.close();
    const char value = 'x';
    const bool supported = NMB::Platform::setxattr(probe.toUtf8().constData(), "probe", &value, 1) == 0;
    const int error = errno;
    QFile::remove(probe);
    return supported ? QString() : QStringLiteral("no \"user.\" extended attributes in %1 (errno %2)").arg(folder).arg(error);
}

} // namespace WispTest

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
    QString attributeSupportProblem() const { return WispTest::attributeSupportProblem(path()); }

private:
    QTemporaryDir _dir;
};

/// Skips (fails under CI=true) a test whose folder cannot hold attributes.
#define REQUIRE_USER_ATTRIBUTES(folder)                                                                            \
    do {                                                                                                           \
        QVERIFY((folder).isValid());                                                                               \
        REQUIRE_USER_ATTRIBUTES_IN_PATH((folder).path());                                                          \
    } while (false)

/// The same for a folder given by its path (a sync folder, say).
#define REQUIRE_USER_ATTRIBUTES_IN_PATH(folderPath)                                                                \
    do {                                                                                                           \
        const QString problem = WispTest::attributeSupportProblem(folderPath);                                     \
        if (!problem.isEmpty()) {                                                                                  \
            if (qgetenv("CI") == "true")                                                                           \
                QFAIL(qPrintable(problem));                                                                        \
            QSKIP(qPrintable(problem));                                                                            \
        }                                                                                                          \
    } while (false)
