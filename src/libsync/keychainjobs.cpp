/*
 * One template configures read, write and delete jobs alike, and the caller receives them not yet
 * started.
 */
#include "keychainjobs.h"

#include "theme.h"

#include <qt6keychain/keychain.h>

namespace LNT {

namespace {
template <typename JobType>
JobType *newKeychainJob(const QString &key)
{
    auto job = new JobType(Theme::instance()->appName());
    job->setInsecureFallback(false);
    // Deletion follows finishing, so a job that is never started stays with the caller;
    // onKeychainJobFinished switches this off and deletes the job itself.
    job->setAutoDelete(true);
    job->setKey(key);
    return job;
}
} // namespace

QKeychain::ReadPasswordJob *newReadKeychainJob(const QString &key)
{
    return newKeychainJob<QKeychain::ReadPasswordJob>(key);
}

QKeychain::WritePasswordJob *newWriteKeychainJob(const QString &key)
{
    return newKeychainJob<QKeychain::WritePasswordJob>(key);
}

QKeychain::DeletePasswordJob *newDeleteKeychainJob(const QString &key)
{
    return newKeychainJob<QKeychain::DeletePasswordJob>(key);
}

} // namespace LNT
