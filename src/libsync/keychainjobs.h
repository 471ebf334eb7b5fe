#pragma once

#include <QString>

namespace QKeychain {
class DeletePasswordJob;
class ReadPasswordJob;
class WritePasswordJob;
}

namespace LNT {

// Keychain jobs of the sync library, all made the same way: the service is the
// application's name, there is no parent, the job deletes itself when finished,
// and the insecure plain-text fallback stays off, so a secret goes to the system
// keychain or nowhere. Connect to finished() before calling start().
QKeychain::ReadPasswordJob *newReadKeychainJob(const QString &key);
QKeychain::WritePasswordJob *newWriteKeychainJob(const QString &key);
QKeychain::DeletePasswordJob *newDeleteKeychainJob(const QString &key);

} // namespace LNT
