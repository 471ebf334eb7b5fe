#pragma once

#include "nimbrasynclib.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace LNT {

/// One line handed to the logger directly, bypassing Qt's message system.
struct NIMBRASYNC_EXPORT Log
{
    QDateTime timeStamp;
    QString message;
};

/**
 * The process-wide logger: Qt's message handler for every library, plug-in and
 * program of the process. It filters messages by level, writes them to one
 * log file (or standard output) and owns the log files' life cycle: rotation
 * in a log directory, numbering within the minute, expiry and gzip
 * compression of finished files, and a private temporary log directory.
 */
class NIMBRASYNC_EXPORT Logger : public QObject
{
    Q_OBJECT
public:
    /// The one logger; the first call installs its message pattern and handler.
    static Logger *instance();
    ~Logger() override;

    /// True while nothing is written to a file or standard output.
    bool isNoop() const;
    bool isLoggingToFile() const;

    /// Writes a line of time, thread and message.
    void log(Log log);
    /// Writes one formatted line and shows it in a live log view.
    void doLog(const QString &line);
    static void pelagoLog(const QString &message);

    // Reach the host program's user interface.
    void postGuiLog(const QString &title, const QString &message);
    void postOptionalGuiLog(const QString &title, const QString &message);
    void postGuiMessage(const QString &title, const QString &message);

    /// Switches output to a file (truncated), to standard output ("-") or, for
    /// an empty name, to nothing.
    void setLogFile(const QString &name);
    /// Age after which old log files are removed at the next rotation; 0 or less: never.
    void setLogExpire(std::chrono::hours expire);
    /// Where rotated log files go; empty means no rotation.
    void setLogDir(const QString &dir);
    void setLogFlush(bool flush);

    bool logDebug() const { return _logDebug; }
    /// Switches debug output of the product's logging areas on or off.
    void setLogDebug(bool enable);

    /// Messages below this level are dropped: info 0, debug 1, warning 2, critical 3, fatal 4.
    int minLogLevel() const { return _minLogLevel; }
    void setMinLogLevel(int level) { _minLogLevel = level; }

    /// A client process's logs carry "_client" in their names and are never rotated for size.
    void setIsCLientLog(bool isClientLog) { _isClientLog = isClientLog; }

    /// The private temporary log directory of the current user; empty when the
    /// temporary folder (TMPDIR) does not exist.
    static QString temporaryFolderLogDirPath();
    /// Logs with debug output into the temporary log directory; the caller
    /// starts the first file with enterNextLogFile(). Refused, with a warning
    /// that says why, when the directory is missing and cannot be made, or is
    /// not a private directory of this user.
    void setupTemporaryFolderLogDir();
    void disableTemporaryFolderLogDir();
    bool isLoggingToTemporaryFolderLogDir() const { return _temporaryFolderLogDir; }

    /// Gzip-compresses one file into target; the source stays.
    static bool compressSingleLog(const QString &sourceName, const QString &targetName);

    /// Tests move the time that rotations see; an empty function restores the real clock.
    static void setClockForTesting(std::function<QDateTime()> clock);

signals:
    void logWindowLog(const QString &line);
    void guiLog(const QString &title, const QString &message);
    void optionalGuiLog(const QString &title, const QString &message);
    void guiMessage(const QString &title, const QString &message);
    void logTooBig();

public slots:
    /// Starts the next log file in the log directory, expiring and compressing older ones.
    void enterNextLogFile();
    void slotWatchLogSize();

private:
    Logger(QObject *parent = nullptr);
    Q_DISABLE_COPY(Logger)

    static void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    bool hasLogStream() const;
    void flushForFatalExit();

    bool _showTime = true;
    QFile _logFile;
    bool _doFileFlush = false;
    std::chrono::hours _logExpire { 0 };
    bool _logDebug = false;
    std::unique_ptr<QTextStream> _logstream;
    mutable QMutex _mutex;
    QString _logDirectory;
    bool _temporaryFolderLogDir = false;
    std::atomic<int> _minLogLevel { 0 };
    QTimer _logWatchTimer;
    bool _isClientLog = false;
};

} // namespace LNT
