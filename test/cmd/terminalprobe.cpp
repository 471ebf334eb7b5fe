// A small program that runs the terminal prompts of nimbracmd in a process of
// their own, so that tests can give it a pseudo-terminal, a pipe or /dev/null as
// standard input.
//
//   terminalprobe query <user>
//       queryPassword(user), then on standard output, right after the prompt:
//       "|password=<what was read>|echo=<on, off, or none when not a terminal>" and a newline.
//   terminalprobe ask <user> <old password> [--non-interactive]
//       askFromUser() on credentials whose storage only counts; on standard error:
//       "asked=<n> persisted=<n> password=<password afterwards>" and a newline.

#include "httpcredentialstext.h"
#include "terminalprompt.h"

#include <QCoreApplication>

#include <cstdio>

#include <termios.h>
#include <unistd.h>

namespace {

class CountingCredentials : public HttpCredentialsText
{
public:
    using HttpCredentialsText::HttpCredentialsText;
    void persist() override { ++persistCount; }
    int persistCount = 0;
};

const char *echoState()
{
    struct termios attributes;
    if (tcgetattr(STDIN_FILENO, &attributes) != 0)
        return "none";
    return (attributes.c_lflag & ECHO) ? "on" : "off";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();

    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("query")) {
        const QString password = queryPassword(arguments.at(2));
        std::printf("|password=%s|echo=%s\n", password.toUtf8().constData(), echoState());
        return 0;
    }

    if ((arguments.size() == 4 || arguments.size() == 5) && arguments.at(1) == QLatin1String("ask")) {
        CountingCredentials credentials(arguments.at(2), arguments.at(3));
        credentials.setInteractive(arguments.value(4) != QLatin1String("--non-interactive"));
        int askedCount = 0;
        QObject::connect(&credentials, &LNT::AbstractCredentials::asked, [&askedCount] { ++askedCount; });
        credentials.askFromUser();
        std::fflush(stdout);
        std::fprintf(stderr, "asked=%d persisted=%d password=%s\n", askedCount, credentials.persistCount,
            credentials.password().toUtf8().constData());
        return 0;
    }

    std::fputs("usage: terminalprobe query <user> | ask <user> <password> [--non-interactive]\n", stderr);
    return 2;
}
