#pragma once

// Shared pieces of the credentials tests: direct access to the real keychain (to
// plant and inspect entries) and credentials with a knob for the user's answer.

#include "account.h"
#include "httpcredentials.h"
#include "requestrunner.h"
#include "simplenetworkjob.h"
#include "theme.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <qt6keychain/keychain.h>

namespace LNT {
namespace Test {

// Runs a keychain job to its end; the jobs delete themselves afterwards.
inline void runKeychainJob(QKeychain::Job *job)
{
    QEventLoop loop;
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job->start();
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!done)
        loop.exec();
}

struct KeychainEntry
{
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QByteArray data;
    bool exists() const { return error == QKeychain::NoError; }
};

inline KeychainEntry readKeychainEntry(const QString &key)
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setKey(key);
    KeychainEntry entry;
    QObject::connect(job, &QKeychain::Job::finished, job, [&entry](QKeychain::Job *finished) {
        entry.error = finished->error();
        entry.errorString = finished->errorString();
        entry.data = static_cast<QKeychain::ReadPasswordJob *>(finished)->binaryData();
    });
    runKeychainJob(job);
    return entry;
}

inline QKeychain::Error writeKeychainEntry(const QString &key, const QByteArray &data)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setKey(key);
    job->setBinaryData(data);
    QKeychain::Error error = QKeychain::OtherError;
    QObject::connect(job, &QKeychain::Job::finished, job, [&error](QKeychain::Job *finished) { error = finished->error(); });
    runKeychainJob(job);
    return error;
}

inline QKeychain::Error writeKeychainText(const QString &key, const QString &text)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setKey(key);
    job->setTextData(text);
    QKeychain::Error error = QKeychain::OtherError;
    QObject::connect(job, &QKeychain::Job::finished, job, [&error](QKeychain::Job *finished) { error = finished->error(); });
    runKeychainJob(job);
    return error;
}

inline void deleteKeychainEntry(const QString &key)
{
    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setKey(key);
    runKeychainJob(job);
}

/// Why the keychain cannot be used here, or an empty text when it works.
inline QString keychainUnavailableReason()
{
    const QString key = QStringLiteral("lanterna-test-probe");
    const QKeychain::Error writeError = writeKeychainEntry(key, "probe");
    if (writeError != QKeychain::NoError)
        return QStringLiteral("writing failed with error %1").arg(int(writeError));
    const KeychainEntry entry = readKeychainEntry(key);
    deleteKeychainEntry(key);
    if (!entry.exists() || entry.data != "probe")
        return QStringLiteral("reading back failed: %1").arg(entry.errorString);
    return QString();
}

/// Whether the run promised a keychain: scripts/test.sh starts one and sets
/// LANTERNA_TEST_REQUIRE_KEYCHAIN=1, and CI sets CI=true.
inline bool keychainIsRequired()
{
    return qEnvironmentVariable("LANTERNA_TEST_REQUIRE_KEYCHAIN") == QLatin1String("1")
        || qEnvironmentVariable("CI") == QLatin1String("true");
}

// A test that needs the keychain says so when there is none; where the run
// started one (scripts/test.sh, CI), a missing keychain is a failure.
#define REQUIRE_KEYCHAIN()                                                                                        \
    do {                                                                                                          \
        static const QString reason = LNT::Test::keychainUnavailableReason();                                     \
        if (!reason.isEmpty()) {                                                                                  \
            qWarning("No usable keychain (run the tests through scripts/test.sh): %s", qPrintable(reason));      \
            if (LNT::Test::keychainIsRequired())                                                                  \
                QFAIL("A keychain is required: this run started one, and it cannot be used");                   \
            QSKIP("No usable keychain");                                                                          \
        }                                                                                                         \
    } while (false)

/// HttpCredentials whose user answers with `answer` (nothing when null) and whose
/// state a test can set up directly.
class TestHttpCredentials : public HttpCredentials
{
    Q_OBJECT
public:
    using HttpCredentials::HttpCredentials;

    void askFromUser() override
    {
        ++askCount;
        if (!answer.isNull()) {
            _password = answer;
            _ready = true;
            persist();
        }
        emit asked();
    }

    void setReady(bool ready) { _ready = ready; }
    void setPassword(const QString &password) { _password = password; }
    void setRefreshToken(const QString &token) { _refreshToken = token; }
    QString refreshToken() const { return _refreshToken; }
    void setClientCertificate(const QSslCertificate &certificate, const QSslKey &key)
    {
        _clientSslCertificate = certificate;
        _clientSslKey = key;
    }

    int askCount = 0;
    QString answer;
};

} // namespace Test
} // namespace LNT
