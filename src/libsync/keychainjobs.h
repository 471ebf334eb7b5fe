#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <qt6keychain/keychain.h>

#include <type_traits>

namespace LNT {

// Keychain jobs of the sync library, all made the same way: the service is the
// application's name, there is no parent, the job deletes itself when finished,
// and the insecure plain-text fallback stays off, so a secret goes to the system
// keychain or nowhere. Connect to finished() before calling start().
QKeychain::ReadPasswordJob *newReadKeychainJob(const QString &key);
QKeychain::WritePasswordJob *newWriteKeychainJob(const QString &key);
QKeychain::DeletePasswordJob *newDeleteKeychainJob(const QString &key);

// Connects `slot` (a member function of `receiver` or a functor, either taking the job)
// to the job's finished() so that it runs from the event loop, once the keychain
// library has let go of the job. The library runs one job at a time and counts a job as
// running until every receiver of its finished() has returned: code reached from there
// that waits for another keychain job (a settings getter behind a signal we emit, say)
// would wait for ever. The job is deleted after the slot, also when the receiver is gone.
template <typename Receiver, typename Slot>
void onKeychainJobFinished(QKeychain::Job *job, Receiver *receiver, Slot slot)
{
    job->setAutoDelete(false);
    const QPointer<Receiver> guard(receiver);
    QObject::connect(job, &QKeychain::Job::finished, job, [job, guard, slot] {
        if (guard) {
            if constexpr (std::is_member_function_pointer_v<Slot>)
                (guard.data()->*slot)(job);
            else
                slot(job);
        }
        job->deleteLater();
    }, Qt::QueuedConnection);
}

} // namespace LNT
