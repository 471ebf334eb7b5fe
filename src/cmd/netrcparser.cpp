#include "netrcparser.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

namespace LNT {

Q_LOGGING_CATEGORY(lcNetrc, "sync.cmd.netrc", QtInfoMsg)

const QString NetrcParser::defaultKeyword = QStringLiteral("default");
const QString NetrcParser::machineKeyword = QStringLiteral("machine");
const QString NetrcParser::loginKeyword = QStringLiteral("login");
const QString NetrcParser::passwordKeyword = QStringLiteral("password");

NetrcParser::NetrcParser(const QString &file)
    : _netrcLocation(file.isEmpty() ? QDir::homePath() + QStringLiteral("/.netrc") : file)
{
}

void NetrcParser::tryAddEntryAndClear(QString &machine, NetrcLogin &login, bool &isDefault)
{
    if (isDefault)
        _default = login;
    else if (!machine.isEmpty() && !login.first.isEmpty())
        _entries.insert(machine, login);
    machine.clear();
    login = NetrcLogin();
    isDefault = false;
}

bool NetrcParser::parse()
{
    QFile netrc(_netrcLocation);
    if (!netrc.open(QIODevice::ReadOnly))
        return false;
    const QString content = QString::fromUtf8(netrc.readAll());

    static const QRegularExpression separators(QStringLiteral("[ \n\t]+"));
    const QStringList tokens = content.split(separators, Qt::SkipEmptyParts);

    QString machine;
    NetrcLogin login;
    bool isDefault = false;
    for (int i = 0; i < tokens.size(); ++i) {
        const QString &key = tokens.at(i);
        if (key == defaultKeyword) {
            tryAddEntryAndClear(machine, login, isDefault);
            isDefault = true;
            continue;
        }
        if (i + 1 >= tokens.size()) {
            qCDebug(lcNetrc) << "error fetching value for" << key;
            return false;
        }
        const QString &value = tokens.at(++i);
        if (key == machineKeyword) {
            tryAddEntryAndClear(machine, login, isDefault);
            machine = value;
        } else if (key == loginKeyword) {
            login.first = value;
        } else if (key == passwordKeyword) {
            login.second = value;
        }
        // Any other key is skipped with its value.
    }
    tryAddEntryAndClear(machine, login, isDefault);

    return !_entries.isEmpty() || !_default.first.isEmpty() || !_default.second.isEmpty();
}

NetrcParser::NetrcLogin NetrcParser::find(const QString &host) const
{
    return _entries.value(host, _default);
}

} // namespace LNT
