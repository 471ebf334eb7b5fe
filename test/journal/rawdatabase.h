#pragma once

// Test helpers that look at a journal file from outside the journal: a direct
// SQLite connection, and a second process that holds a lock on the file.

#include "c_jhash.h"
#include "lntsql.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

/// A plain SQLite connection of the test's own, independent of the wrapper under
/// test. It registers a reference parent_hash, so that writes to the metadata
/// table work and an integrity check compares the journal's index with it.
class RawDatabase
{
public:
    explicit RawDatabase(const QString &path, int busyTimeoutMsecs = 0)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close(_db);
            _db = nullptr;
            return;
        }
        sqlite3_busy_timeout(_db, busyTimeoutMsecs);
        sqlite3_create_function(_db, "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &parentHash, nullptr, nullptr);
    }
    ~RawDatabase() { sqlite3_close(_db); }
    RawDatabase(const RawDatabase &) = delete;
    RawDatabase &operator=(const RawDatabase &) = delete;

    bool isOpen() const { return _db != nullptr; }

    /// Runs one or more statements; returns SQLite's result code.
    int exec(const QByteArray &sql)
    {
        char *message = nullptr;
        const int rc = sqlite3_exec(_db, sql.constData(), nullptr, nullptr, &message);
        _lastError = message ? QString::fromUtf8(message) : QString();
        sqlite3_free(message);
        return rc;
    }

    /// All rows of a query, each as a list of texts (NULL as a null QString).
    QList<QStringList> rows(const QByteArray &sql)
    {
        QList<QStringList> result;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(_db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK) {
            _lastError = QString::fromUtf8(sqlite3_errmsg(_db));
            return result;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto *text = sqlite3_column_text(statement, i);
                row.append(text ? QString::fromUtf8(reinterpret_cast<const char *>(text)) : QString());
            }
            result.append(row);
        }
        sqlite3_finalize(statement);
        return result;
    }

    QStringList column(const QByteArray &sql, int index = 0)
    {
        QStringList values;
        for (const auto &row : rows(sql))
            values.append(row.value(index));
        return values;
    }

    QStringList tableColumns(const QByteArray &table) { return column("PRAGMA table_info('" + table + "')", 1); }

    QString lastError() const { return _lastError; }

    static qint64 pathHash(const QByteArray &path)
    {
        return static_cast<qint64>(c_jhash64(reinterpret_cast<const uint8_t *>(path.constData()), path.size(), 0));
    }

private:
    static void parentHash(sqlite3_context *context, int, sqlite3_value **arguments)
    {
        const QByteArray path(reinterpret_cast<const char *>(sqlite3_value_text(arguments[0])), sqlite3_value_bytes(arguments[0]));
        const qsizetype slash = path.lastIndexOf('/');
        sqlite3_result_int64(context, pathHash(slash < 0 ? QByteArray() : path.left(slash)));
    }

    sqlite3 *_db = nullptr;
    QString _lastError;
};

/// A `sqlite3` process that holds a lock on a database file until it is stopped,
/// as a second sync client on the same folder would.
class LockHoldingProcess
{
public:
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("sqlite3")); }

    /// Starts the process with `statements` and waits until they have run, so that
    /// the lock they take is in place. The shell prints a marker after them; a
    /// probe of the file would also see the test's own connections' locks.
    bool start(const QString &path, const QByteArray &statements)
    {
        _process.start(program(), { path });
        if (!_process.waitForStarted())
            return false;
        static const QByteArray marker = QByteArrayLiteral("lock-is-held");
        _process.write(".timeout 5000\n" + statements + "\nSELECT '" + marker + "';\n");
        _process.waitForBytesWritten();

        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000 && _process.state() == QProcess::Running) {
            _process.waitForReadyRead(100);
            output += _process.readAllStandardOutput();
            if (output.contains(marker))
                return true;
        }
        return false;
    }

    void stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.closeWriteChannel(); // the shell ends at the end of its input
        if (!_process.waitForFinished(10000))
            _process.kill();
        _process.waitForFinished();
    }

    ~LockHoldingProcess() { stop(); }

private:
    QProcess _process;
};

/// Records the information, warning and critical messages logged while it exists,
/// and passes them on to the test's own handler.
class MessageRecorder
{
public:
    MessageRecorder()
    {
        current() = this;
        _previous = qInstallMessageHandler(&MessageRecorder::handle);
    }
    ~MessageRecorder()
    {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }
    MessageRecorder(const MessageRecorder &) = delete;
    MessageRecorder &operator=(const MessageRecorder &) = delete;

    QStringList infos() const { return _infos; }
    QStringList warnings() const { return _warnings; }
    QStringList criticals() const { return _criticals; }

private:
    static MessageRecorder *&current()
    {
        static MessageRecorder *recorder = nullptr;
        return recorder;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        MessageRecorder *recorder = current();
        if (type == QtInfoMsg)
            recorder->_infos.append(message);
        else if (type == QtWarningMsg)
            recorder->_warnings.append(message);
        else if (type == QtCriticalMsg)
            recorder->_criticals.append(message);
        recorder->_previous(type, context, message);
    }

    QtMessageHandler _previous = nullptr;
    QStringList _infos;
    QStringList _warnings;
    QStringList _criticals;
};

/// Another process's lock would otherwise keep each statement of a test waiting
/// for about a hundred seconds.
inline void shortenBusyWaits()
{
    LNT::SqlDatabase::setBusyPolicy({ /*busyTimeoutMsecs=*/50, /*maxTries=*/3, /*retrySleepMsecs=*/10 });
}

/// Empties a test folder between tests, hidden journal files and companions included.
inline void removeAllFiles(const QString &folder)
{
    QDir dir(folder);
    for (const auto &name : dir.entryList(QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(name));
}
