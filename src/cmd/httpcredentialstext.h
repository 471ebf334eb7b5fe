#pragma once

#include "httpcredentials.h"

/// Credentials of the command-line program: a user name and password, where asking
/// the user again means a prompt on the terminal. They also carry the user's
/// "--trust" choice, which the program's SSL error handler reads.
class HttpCredentialsText : public LNT::HttpCredentials
{
    Q_OBJECT
public:
    /// Ready at once, without a client certificate.
    HttpCredentialsText(const QString &user, const QString &password);
    ~HttpCredentialsText() override;

    /// Prompts for the password on the terminal, stores the credentials and emits
    /// asked(). Without interaction it prompts for nothing and stores nothing: the
    /// password stays as it is and asked() is emitted, so the request that needed
    /// a new password fails with its authentication error.
    void askFromUser() override;
    /// The trust flag: whether the user trusts the server's certificate.
    bool sslIsTrusted() override { return _sslTrusted; }

    void setSslTrusted(bool isTrusted) { _sslTrusted = isTrusted; }
    /// Interaction is on by default; "--non-interactive" switches it off.
    void setInteractive(bool interactive) { _interactive = interactive; }
    bool isInteractive() const { return _interactive; }

private:
    bool _sslTrusted = false;
    bool _interactive = true;
};
