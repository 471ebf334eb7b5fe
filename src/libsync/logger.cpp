#include "logger.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

namespace LNT {

namespace {
    const QString productWord = QStringLiteral("Nimbra");

    const char messagePattern[] =
        "%{time yyyy-MM-dd hh:mm:ss:zzz} [%{if-debug}D%{endif}%{if-info}I%{endif}%{if-warning}W%{endif}"
        "%{if-critical}C%{endif}%{if-fatal}F%{endif}] (%{threadid}) %{file}:%{line} - %{message}";

    // Everything off, then the product's own areas on at all levels, except
    // the SQL statements, which would drown everything else.
    const QString debugFilterRules = QStringLiteral(
        "*=false\n"
        "sync.*=true\n"
        "sync.database.sql=false\n"
        "server.*=true\n"
        "gui.*=true\n"
        "common.*=true\n"
        "libcommon.*=true\n"
        "vfs.*=true");

    constexpr qint64 maximumLogFileSize = 500000000;
    constexpr int watchIntervalMs = 60000;
    constexpr qint64 compressionBlockSize = 1024 * 1024;

    int levelOf(QtMsgType type)
    {
        switch (type) {
        case QtInfoMsg:
            return 0;
        case QtDebugMsg:
            return 1;
        case QtWarningMsg:
            return 2;
        case QtCriticalMsg:
            return 3;
        case QtFatalMsg:
            return 4;
        }
        return 0;
    }

    std::function<QDateTime()> &testClock()
    {
        static std::function<QDateTime()> clock;
        return clock;
    }

    QDateTime currentDateTime()
    {
        return testClock() ? testClock()() : QDateTime::currentDateTime();
    }

    /**
     * Makes sure the temporary log directory is a real directory that only
     * the current user can enter. The shared temporary folder is writable by
     * everyone: a name someone else created first, or a symbolic link put in
     * its place, must never receive our logs.
     */
    /// Returns why the directory cannot be used, or an empty string when it can.
    QString refusePrivateDirectory(const QString &path)
    {
        const QFileInfo info(path);
        if (!QDir().mkpath(info.absolutePath()))
            return QStringLiteral("its parent folder cannot be created");

        const QByteArray nativePath = QFile::encodeName(path);
        if (::mkdir(nativePath.constData(), 0700) != 0 && errno != EEXIST)
            return QStringLiteral("it cannot be created: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));

        struct stat status;
        if (::lstat(nativePath.constData(), &status) != 0)
            return QStringLiteral("it cannot be examined: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (S_ISLNK(status.st_mode))
            return QStringLiteral("it is a symbolic link");
        if (!S_ISDIR(status.st_mode))
            return QStringLiteral("it is not a directory");
        if (status.st_uid != ::geteuid())
            return QStringLiteral("it belongs to another user (uid %1)").arg(status.st_uid);
        if ((status.st_mode & 0077) != 0 && ::chmod(nativePath.constData(), 0700) != 0)
            return QStringLiteral("its permissions cannot be restricted to its owner");
        return QString();
    }
}

void Logger::setClockForTesting(std::function<QDateTime()> clock)
{
    testClock() = std::move(clock);
}

Logger *Logger::instance()
{
    static Logger logger;
    return &logger;
}

Logger::Logger(QObject *parent)
    : QObject(parent)
{
    // The timer starts before the handler is installed, so that a complaint
    // about a missing event loop cannot come back into a half-built logger.
    _logWatchTimer.setInterval(watchIntervalMs);
    connect(&_logWatchTimer, &QTimer::timeout, this, &Logger::slotWatchLogSize);
    _logWatchTimer.start();

    qSetMessagePattern(QString::fromLatin1(messagePattern));
    qInstallMessageHandler(&Logger::messageHandler);
}

Logger::~Logger()
{
    qInstallMessageHandler(nullptr);
}

void Logger::messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Logger *logger = Logger::instance();
    if (levelOf(type) < logger->_minLogLevel)
        return;

    // The pattern shows the source file's base name only.
    const char *fileName = context.file;
    if (fileName) {
        if (const char *slash = std::strrchr(fileName, '/'))
            fileName = slash + 1;
    }
    const QMessageLogContext shortContext(fileName, context.line, context.function, context.category);

    if (logger->hasLogStream()) {
        logger->doLog(qFormatLogMessage(type, shortContext, message));
        if (type == QtFatalMsg)
            logger->flushForFatalExit();
    } else if (type >= QtCriticalMsg) { // critical, fatal and info
        const QByteArray line = qFormatLogMessage(type, shortContext, message).toLocal8Bit();
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

bool Logger::hasLogStream() const
{
    QMutexLocker lock(&_mutex);
    return _logstream != nullptr;
}

void Logger::flushForFatalExit()
{
    // Qt aborts right after the handler returns: whatever is still buffered
    // would be lost, and with it the reason the process ended.
    QMutexLocker lock(&_mutex);
    if (_logstream)
        _logstream->flush();
    _logFile.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

bool Logger::isNoop() const
{
    return !hasLogStream();
}

bool Logger::isLoggingToFile() const
{
    return hasLogStream();
}

void Logger::log(Log log)
{
    QString line;
    if (_showTime)
        line = log.timeStamp.toString(QStringLiteral("MM-dd hh:mm:ss:zzz")) + QLatin1Char(' ');
    line += QString::asprintf("%p ", static_cast<void *>(QThread::currentThread()));
    line += log.message;
    doLog(line);
}

void Logger::doLog(const QString &line)
{
    {
        QMutexLocker lock(&_mutex);
        if (_logstream) {
            (*_logstream) << line << Qt::endl;
            if (_doFileFlush)
                _logstream->flush();
        }
    }
    emit logWindowLog(line);
}

void Logger::pelagoLog(const QString &message)
{
    Logger::instance()->log(Log { QDateTime::currentDateTimeUtc(), message });
}

void Logger::postGuiLog(const QString &title, const QString &message)
{
    emit guiLog(title, message);
}

void Logger::postOptionalGuiLog(const QString &title, const QString &message)
{
    emit optionalGuiLog(title, message);
}

void Logger::postGuiMessage(const QString &title, const QString &message)
{
    emit guiMessage(title, message);
}

void Logger::setLogFile(const QString &name)
{
    QMutexLocker lock(&_mutex);
    if (_logstream) {
        _logstream.reset();
        _logFile.close();
    }
    if (name.isEmpty())
        return;

    bool openSucceeded = false;
    if (name == QLatin1String("-")) {
        openSucceeded = _logFile.open(stdout, QIODevice::WriteOnly);
    } else {
        _logFile.setFileName(name);
        openSucceeded = _logFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }

    if (!openSucceeded) {
        lock.unlock();
        emit guiMessage(tr("Error"),
            tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>"
               "The log output can <b>not</b> be saved!</nobr>")
                .arg(name));
        return;
    }
    _logstream = std::make_unique<QTextStream>(&_logFile);
}

void Logger::setLogExpire(std::chrono::hours expire)
{
    _logExpire = expire;
}

void Logger::setLogDir(const QString &dir)
{
    _logDirectory = dir;
}

void Logger::setLogFlush(bool flush)
{
    _doFileFlush = flush;
}

void Logger::setLogDebug(bool enable)
{
    QLoggingCategory::setFilterRules(enable ? debugFilterRules : QString());
    _logDebug = enable;
}

QString Logger::temporaryFolderLogDirPath()
{
    // Qt names no temporary folder when TMPDIR names one that does not exist:
    // the directory would otherwise land in the file system's root.
    const QString temporaryFolder = QDir::tempPath();
    if (temporaryFolder.isEmpty())
        return {};
    // One directory per user: the temporary folder is shared.
    return temporaryFolder + QLatin1Char('/') + productWord + QStringLiteral("-logdir-") + QString::number(::geteuid());
}

void Logger::setupTemporaryFolderLogDir()
{
    const QString dir = temporaryFolderLogDirPath();
    const QString refusal = dir.isEmpty() ? QStringLiteral("it does not exist") : refusePrivateDirectory(dir);
    if (!refusal.isEmpty()) {
        const QString named = dir.isEmpty() ? qEnvironmentVariable("TMPDIR") : dir;
        const QString warning = QStringLiteral("Not logging into the temporary folder %1 because %2").arg(named, refusal);
        // Whoever asked for these logs gets none: say why, also while no log file
        // is open yet, when a warning would otherwise go nowhere.
        if (isNoop()) {
            const QByteArray line = qFormatLogMessage(QtWarningMsg, QMessageLogContext(), warning).toLocal8Bit();
            std::fprintf(stderr, "%s\n", line.constData());
            std::fflush(stderr);
        } else {
            qWarning().noquote() << warning;
        }
        return;
    }
    setLogDebug(true);
    _logDirectory = dir;
    _temporaryFolderLogDir = true;
}

void Logger::disableTemporaryFolderLogDir()
{
    if (!_temporaryFolderLogDir)
        return;
    enterNextLogFile();
    _logDirectory.clear();
    setLogDebug(false);
    setLogFile(QString());
    _temporaryFolderLogDir = false;
}

bool Logger::compressSingleLog(const QString &sourceName, const QString &targetName)
{
    QFile source(sourceName);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    gzFile target = gzopen(targetName.toUtf8().constData(), "wb");
    if (!target)
        return false;

    // The caller removes the source on success: a short read or a failed
    // final write must not count as a complete archive.
    QByteArray buffer;
    while (!source.atEnd()) {
        buffer = source.read(compressionBlockSize);
        const int written = buffer.isEmpty() ? -1 : gzwrite(target, buffer.constData(), static_cast<unsigned>(buffer.size()));
        if (written != buffer.size()) {
            gzclose(target);
            return false;
        }
    }
    return gzclose(target) == Z_OK;
}

void Logger::enterNextLogFile()
{
    if (_logDirectory.isEmpty())
        return;

    // A directory in the shared temporary folder may have been removed and
    // something else put in its place since it was set up.
    if (_temporaryFolderLogDir) {
        const QString refusal = refusePrivateDirectory(_logDirectory);
        if (!refusal.isEmpty()) {
            qWarning().noquote() << "Not writing logs into" << _logDirectory << "as it is no longer a private directory:" << refusal;
            return;
        }
    }

    QDir dir(_logDirectory);
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));

    const QDateTime now = currentDateTime();
    const QString product = _isClientLog ? productWord + QStringLiteral("_client") : productWord;
    const QString newLogName = now.toString(QStringLiteral("yyyyMMdd_HHmm")) + QLatin1Char('_') + product + QStringLiteral(".log");

    // The file being written may sit in the directory too, idle for longer than
    // the expiry; it is closed and archived below, never thrown away.
    QString currentLog;
    {
        QMutexLocker lock(&_mutex);
        if (_logstream && !_logFile.fileName().isEmpty())
            currentLog = QFileInfo(_logFile.fileName()).canonicalFilePath();
    }

    const QStringList files = dir.entryList({ QStringLiteral("*") + product + QStringLiteral(".log.*") }, QDir::Files, QDir::Name);
    const QRegularExpression numberPattern(QRegularExpression::anchoredPattern(QStringLiteral(".*%1\\.log\\.(\\d+).*").arg(product)));
    const QRegularExpression compressionPattern(QRegularExpression::anchoredPattern(QStringLiteral(".*%1\\.log\\.\\d$").arg(product)));

    int maxNumber = -1;
    QStringList filesToCompress;
    for (const QString &name : files) {
        const QString path = dir.absoluteFilePath(name);
        if (_logExpire.count() > 0) {
            const QFileInfo info(path);
            const bool expired = info.lastModified().addSecs(_logExpire.count() * 3600) < now;
            if (expired && info.canonicalFilePath() != currentLog && QFile::remove(path))
                continue;
        }
        const QRegularExpressionMatch numberMatch = numberPattern.match(name);
        if (name.startsWith(newLogName) && numberMatch.hasMatch()) {
            // A number too large for an int counts as 0.
            maxNumber = qMax(maxNumber, numberMatch.captured(1).toInt());
        } else if (compressionPattern.match(name).hasMatch()) {
            filesToCompress.append(path);
        }
    }

    setLogFile(dir.absoluteFilePath(newLogName + QLatin1Char('.') + QString::number(maxNumber + 1)));

    for (const QString &source : qAsConst(filesToCompress)) {
        const QString target = source + QStringLiteral(".gz");
        QFile::remove(target);
        if (compressSingleLog(source, target))
            QFile::remove(source);
        else
            QFile::remove(target);
    }
}

void Logger::slotWatchLogSize()
{
    if (_isClientLog) {
        _logWatchTimer.stop();
        return;
    }
    qint64 size = 0;
    {
        QMutexLocker lock(&_mutex);
        size = _logFile.size();
    }
    if (size > maximumLogFileSize) {
        pelagoLog(QStringLiteral("Log too big, archiving current log and creating a new one."));
        emit logTooBig();
        enterNextLogFile();
    }
}

} // namespace LNT
