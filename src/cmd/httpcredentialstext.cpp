/*
 * Replaces the password through a terminal prompt and reports completion by signal.
 */
#include "httpcredentialstext.h"

#include "terminalprompt.h"

HttpCredentialsText::HttpCredentialsText(const QString &user, const QString &password)
    : LNT::HttpCredentials(user, password)
{
}

HttpCredentialsText::~HttpCredentialsText() = default;

void HttpCredentialsText::askFromUser()
{
    if (_interactive) {
        _password = queryPassword(user());
        _ready = true;
        // Follows both assignments, so it sees the new password.
        persist();
    }
    emit asked();
}
