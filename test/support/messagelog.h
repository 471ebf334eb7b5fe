#pragma once

// What is logged while a test looks: for tests that check that a message was,
// or was not, written.

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

#include <functional>

namespace LNT {
namespace Test {

/// Collects the messages logged while it lives that its filter lets through;
/// every message still reaches the handler installed before it. One at a time
/// per process.
class MessageLog
{
public:
    using Filter = std::function<bool(QtMsgType type, const char *category)>;
    enum class Format {
        /// The message alone.
        Text,
        /// "category: message".
        WithCategory,
    };

    MessageLog(Filter filter, Format format)
        : _filter(std::move(filter))
        , _format(format)
    {
        QMutexLocker lock(&s_mutex);
        s_current = this;
        s_previous = qInstallMessageHandler(capture);
    }
    /// Every message of `category`, the text alone.
    explicit MessageLog(const char *category)
        : MessageLog([wanted = QByteArray(category)](QtMsgType, const char *logged) { return logged && wanted == logged; },
            Format::Text)
    {
    }
    ~MessageLog()
    {
        QMutexLocker lock(&s_mutex);
        qInstallMessageHandler(s_previous);
        s_current = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&s_mutex);
        return _lines;
    }
    bool contains(const QRegularExpression &pattern) const { return !lines().filter(pattern).isEmpty(); }

private:
    static void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        QtMessageHandler previous = nullptr;
        {
            QMutexLocker lock(&s_mutex);
            previous = s_previous;
            if (s_current && s_current->_filter(type, context.category)) {
                s_current->_lines.append(s_current->_format == Format::WithCategory
                        ? QString::fromLatin1(context.category ? context.category : "default") + QStringLiteral(": ") + message
                        : message);
            }
        }
        if (previous)
            previous(type, context, message);
    }

    Filter _filter;
    Format _format;
    QStringList _lines;
    static inline QMutex s_mutex;
    static inline MessageLog *s_current = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace Test
} // namespace LNT
