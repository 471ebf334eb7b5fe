// A stand-in for nimbracmd with one known fault, for the randomized whole-run
// test's check of itself: it runs the real program (RANDOM_SYNC_STAND_IN_PROGRAM)
// with the arguments it was given and does one wrong thing before or after,
// named by RANDOM_SYNC_STAND_IN_FAULT:
//   edits-set-aside    every local edit becomes a conflict copy, the server's
//                      content is put back at its path
//   removals-restored  every file removed or moved here comes back from the server
//   half-move          after a run that moved a file, the server keeps its source
//   delete-both        one file is deleted on both sides
//   flip-byte          one byte of a file on the server is flipped
//   no-sync            exits 0 without running the program
//   unasked-delete     sends a DELETE of a file no one removed
// It reaches the server's storage directly (RANDOM_SYNC_STAND_IN_SERVER_ROOT) and
// keeps what it saw of the local folder in RANDOM_SYNC_STAND_IN_STATE. Its first
// run is a plain one: the faults act on what changed after it.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QUrl>

#include <cstdio>
#include <optional>

namespace {

using Files = QMap<QString, QByteArray>;

/// The visible files below `root` that are not conflict copies, with their content.
Files readFiles(const QString &root)
{
    Files files;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString path = QDir(root).relativeFilePath(it.filePath());
        if (path.contains(QLatin1String("(conflicted copy")) || path.endsWith(QLatin1Char('~')))
            continue;
        QFile file(it.filePath());
        if (file.open(QIODevice::ReadOnly))
            files.insert(path, file.readAll());
    }
    return files;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

std::optional<Files> readState(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QDataStream stream(&file);
    Files files;
    stream >> files;
    return files;
}

void writeState(const QString &path, const Files &files)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QDataStream stream(&file);
    stream << files;
}

QString conflictCopyName(const QString &path)
{
    const QFileInfo info(path);
    const QString folder = path.section(QLatin1Char('/'), 0, -2);
    const QString name = info.completeBaseName() + QStringLiteral(" (conflicted copy 2000-01-01 000000)")
        + (info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix());
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

QString argumentAfter(const QStringList &arguments, const QString &option)
{
    const qsizetype index = arguments.indexOf(option);
    return index >= 0 && index + 1 < arguments.size() ? arguments.at(index + 1) : QString();
}

/// Sends DELETE for `path` where the program sends its own: below the
/// user's files root of the server it was given.
bool sendDelete(const QStringList &arguments, const QString &path)
{
    QNetworkAccessManager manager;
    const QString user = argumentAfter(arguments, QStringLiteral("-u"));
    QString server = arguments.constLast();
    server.chop(server.endsWith(QLatin1String("/remote.php/webdav/")) ? int(qstrlen("remote.php/webdav/")) : 0);
    QNetworkRequest request(QUrl(server + QStringLiteral("remote.php/dav/files/%1/").arg(user) + path));
    const QString password = argumentAfter(arguments, QStringLiteral("-p"));
    request.setRawHeader("Authorization", "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64());
    QNetworkReply *reply = manager.sendCustomRequest(request, "DELETE");
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    delete reply;
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const QString fault = qEnvironmentVariable("RANDOM_SYNC_STAND_IN_FAULT");
    const QString serverRoot = qEnvironmentVariable("RANDOM_SYNC_STAND_IN_SERVER_ROOT");
    const QString statePath = qEnvironmentVariable("RANDOM_SYNC_STAND_IN_STATE");
    if (arguments.size() < 2 || serverRoot.isEmpty() || statePath.isEmpty()) {
        std::fprintf(stderr, "randomsyncstandin: needs the program's arguments and the RANDOM_SYNC_STAND_IN_ variables\n");
        return 2;
    }
    const QString localRoot = arguments.at(arguments.size() - 2);
    const auto local = [&](const QString &path) { return localRoot + QLatin1Char('/') + path; };
    const auto onServer = [&](const QString &path) { return serverRoot + QLatin1Char('/') + path; };

    const std::optional<Files> previous = readState(statePath);
    const Files before = readFiles(localRoot);
    const Files server = readFiles(serverRoot);

    if (previous && fault == QLatin1String("no-sync"))
        return 0;
    if (previous && fault == QLatin1String("edits-set-aside")) {
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (previous->contains(it.key()) && previous->value(it.key()) != it.value() && server.contains(it.key())
                && server.value(it.key()) != it.value()) {
                QFile::rename(local(it.key()), local(conflictCopyName(it.key())));
                writeFile(local(it.key()), server.value(it.key()));
            }
        }
    }
    if (previous && fault == QLatin1String("removals-restored")) {
        for (auto it = previous->cbegin(); it != previous->cend(); ++it) {
            if (!before.contains(it.key()) && server.contains(it.key()))
                writeFile(local(it.key()), server.value(it.key()));
        }
    }

    QProcess program;
    program.setProgram(qEnvironmentVariable("RANDOM_SYNC_STAND_IN_PROGRAM"));
    program.setArguments(arguments);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.setInputChannelMode(QProcess::ForwardedInputChannel);
    program.start();
    if (!program.waitForStarted() || !program.waitForFinished(-1) || program.exitStatus() != QProcess::NormalExit)
        return 1;
    const int exitCode = program.exitCode();
    const Files after = readFiles(localRoot);

    if (previous && exitCode == 0) {
        if (fault == QLatin1String("half-move")) {
            // A file gone from its place here whose content now stands elsewhere:
            // moved. Its source stays on the server.
            for (auto it = previous->cbegin(); it != previous->cend(); ++it) {
                if (before.contains(it.key()))
                    continue;
                for (auto moved = before.cbegin(); moved != before.cend(); ++moved) {
                    if (moved.value() == it.value() && !previous->contains(moved.key()) && !QFileInfo::exists(onServer(it.key())))
                        writeFile(onServer(it.key()), it.value());
                }
            }
        } else if (fault == QLatin1String("delete-both") && !after.isEmpty()) {
            const QString path = after.firstKey();
            QFile::remove(local(path));
            QFile::remove(onServer(path));
        } else if (fault == QLatin1String("flip-byte")) {
            const Files nowOnServer = readFiles(serverRoot);
            for (auto it = nowOnServer.cbegin(); it != nowOnServer.cend(); ++it) {
                if (it.value().isEmpty())
                    continue;
                QByteArray content = it.value();
                content[0] = char(content.at(0) ^ 0x20);
                writeFile(onServer(it.key()), content);
                break;
            }
        } else if (fault == QLatin1String("unasked-delete")) {
            const Files nowOnServer = readFiles(serverRoot);
            if (!nowOnServer.isEmpty())
                sendDelete(arguments, nowOnServer.firstKey());
        }
    }
    writeState(statePath, readFiles(localRoot));
    return exitCode;
}
