#include "netrcparser.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

namespace LNT {

Q_LOGGING_CATEGORY(lcNetrc, "sync.cmd.netrc", QtInfoMsg)

const QString NetrcParser::defaultKeyword = QStringLiteral("default");
const QString NetrcParser::machineKeyword = QStringLiteral("machine");
const QString NetrcParser::loginKeyword = QStringLiteral("login");
const QString NetrcParser::passwordKeyword = QStringLiteral("password");
const QString NetrcParser::macdefKeyword = QStringLiteral("macdef");

namespace {

    /// Cuts a netrc file's text into tokens: blanks, tabs, carriage returns and
    /// newlines separate them; "#" at the start of a token makes the rest of its
    /// line a comment; a token that starts with a double quote ends at the next
    /// unescaped one and may hold blanks, and in it a backslash takes the next
    /// character as it is ("\n", "\r" and "\t" stand for the control characters).
    class NetrcTokenizer
    {
    public:
        explicit NetrcTokenizer(const QString &text)
            : _text(text)
        {
        }

        enum class Result { Token, End, UnterminatedQuote };

        Result next(QString *token)
        {
            token->clear();
            skipBlanksAndComments();
            if (_position >= _text.size())
                return Result::End;
            if (_text.at(_position) != QLatin1Char('"')) {
                while (_position < _text.size() && !isBlank(_text.at(_position)))
                    token->append(_text.at(_position++));
                return Result::Token;
            }
            ++_position;
            while (_position < _text.size()) {
                QChar c = _text.at(_position++);
                if (c == QLatin1Char('"'))
                    return Result::Token;
                if (c == QLatin1Char('\\') && _position < _text.size()) {
                    c = _text.at(_position++);
                    if (c == QLatin1Char('n'))
                        c = QLatin1Char('\n');
                    else if (c == QLatin1Char('r'))
                        c = QLatin1Char('\r');
                    else if (c == QLatin1Char('t'))
                        c = QLatin1Char('\t');
                }
                token->append(c);
            }
            return Result::UnterminatedQuote;
        }

        /// Skips a macro body: the rest of the current line, then every line up to
        /// and including the first empty one (or the end of the text).
        void skipMacroBody()
        {
            skipLine();
            while (_position < _text.size()) {
                const qsizetype lineStart = _position;
                skipLine();
                QStringView line = QStringView(_text).mid(lineStart, _position - lineStart);
                if (line.endsWith(QLatin1Char('\n')))
                    line.chop(1);
                if (line.endsWith(QLatin1Char('\r')))
                    line.chop(1);
                if (line.isEmpty())
                    return;
            }
        }

    private:
        static bool isBlank(QChar c)
        {
            return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
        }

        void skipLine()
        {
            while (_position < _text.size() && _text.at(_position) != QLatin1Char('\n'))
                ++_position;
            if (_position < _text.size())
                ++_position;
        }

        void skipBlanksAndComments()
        {
            while (_position < _text.size()) {
                const QChar c = _text.at(_position);
                if (isBlank(c))
                    ++_position;
                else if (c == QLatin1Char('#'))
                    skipLine();
                else
                    return;
            }
        }

        const QString _text;
        qsizetype _position = 0;
    };

} // namespace

NetrcParser::NetrcParser(const QString &file)
    : _netrcLocation(file.isEmpty() ? QDir::homePath() + QStringLiteral("/.netrc") : file)
{
}

void NetrcParser::tryAddEntryAndClear(QString &machine, NetrcLogin &login, bool &isDefault)
{
    if (isDefault)
        _default = login;
    else if (!machine.isEmpty() && (!login.first.isEmpty() || !login.second.isEmpty()))
        _entries.insert(machine.toLower(), login);
    machine.clear();
    login = NetrcLogin();
    isDefault = false;
}

bool NetrcParser::parse()
{
    QFile netrc(_netrcLocation);
    if (!netrc.open(QIODevice::ReadOnly))
        return false;
    NetrcTokenizer tokens(QString::fromUtf8(netrc.readAll()));
    _brokeOff = false;
    _sawMacro = false;
    _sawEntry = false;

    QString machine;
    NetrcLogin login;
    bool isDefault = false;
    QString key;
    QString value;
    for (;;) {
        const NetrcTokenizer::Result keyResult = tokens.next(&key);
        if (keyResult == NetrcTokenizer::Result::End)
            break;
        if (keyResult == NetrcTokenizer::Result::UnterminatedQuote) {
            qCDebug(lcNetrc) << "unterminated quote";
            _brokeOff = true;
            return false;
        }
        if (key == defaultKeyword) {
            _sawEntry = true;
            tryAddEntryAndClear(machine, login, isDefault);
            isDefault = true;
            continue;
        }
        const NetrcTokenizer::Result valueResult = tokens.next(&value);
        if (valueResult != NetrcTokenizer::Result::Token) {
            qCDebug(lcNetrc) << "error fetching value for" << key;
            _brokeOff = true;
            return false;
        }
        if (key == machineKeyword) {
            _sawEntry = true;
            tryAddEntryAndClear(machine, login, isDefault);
            machine = value;
        } else if (key == loginKeyword) {
            login.first = value;
        } else if (key == passwordKeyword) {
            login.second = value;
        } else if (key == macdefKeyword) {
            // A macro for ftp: its body may hold any words, "machine" among them.
            _sawMacro = true;
            tokens.skipMacroBody();
        }
        // Any other key ("account", for one) is skipped with its value.
    }
    tryAddEntryAndClear(machine, login, isDefault);

    return !_entries.isEmpty() || !_default.first.isEmpty() || !_default.second.isEmpty();
}

NetrcParser::NetrcLogin NetrcParser::find(const QString &host) const
{
    return _entries.value(host.toLower(), _default);
}

} // namespace LNT
