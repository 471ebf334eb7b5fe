#pragma once

// Shared pieces of the propagation tests: item jobs with knobs for the
// scheduler and a propagator on a real journal in a temporary folder.

#include "lanternapropagator.h"
#include "propagateitemjob.h"
#include "syncfileitembuilder.h"
#include "syncjournaldb.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace LNT {
namespace Test {

/// An item job that does nothing by itself. Knobs: quick or not, Sequential or
/// not, whether it holds a request in flight while it runs (an entry in the
/// propagator's active job list), whether it answers a Deferred abort. It ends
/// when the test calls finish().
class FakeItemJob : public PropagateItemJob
{
    Q_OBJECT
public:
    enum Knob {
        NoKnob = 0,
        Quick = 1,
        Sequential = 2,
        WithRequest = 4, ///< listed as active while it runs
        IgnoresAbort = 8, ///< never answers a Deferred abort
    };
    Q_DECLARE_FLAGS(Knobs, Knob)

    FakeItemJob(LanternaPropagator *propagator, const QString &name, Knobs knobs = NoKnob)
        : PropagateItemJob(propagator,
              SyncFileItemBuilder(name).withOriginalFile().instruction(TIDEL_INSTRUCTION_SYNC).build())
        , _knobs(knobs)
    {
    }

    bool isQuickJob() const override { return _knobs & Quick; }
    ParallelismMode parallelism() const override
    {
        return (_knobs & Sequential) ? ParallelismMode::Sequential : ParallelismMode::Concurrent;
    }

    /// Ends the job through done(), as a real operation does.
    void finish(SyncFileItem::Status status = SyncFileItem::Success, const QString &error = QString())
    {
        propagator()->unregisterActiveJob(this);
        done(status, error);
    }

    bool isStarted() const { return _started; }
    QList<AbortType> receivedAborts() const { return _aborts; }

public slots:
    void start() override
    {
        _started = true;
        if (_knobs & WithRequest)
            propagator()->registerActiveJob(this);
    }
    void abort(PropagatorJob::AbortType abortType) override
    {
        _aborts.append(abortType);
        propagator()->unregisterActiveJob(this);
        if (abortType == AbortType::Deferred && !(_knobs & IgnoresAbort))
            emit abortFinished(SyncFileItem::NormalError);
    }

private:
    Knobs _knobs;
    bool _started = false;
    QList<AbortType> _aborts;
};

/// A temporary sync folder with a journal, and propagators on it.
class PropagationFixture
{
public:
    PropagationFixture()
        : journal(dir.filePath(QStringLiteral(".sync_test.db")))
    {
    }

    std::unique_ptr<LanternaPropagator> makePropagator(const AccountPtr &account, int parallelJobs = 6)
    {
        auto propagator = std::make_unique<LanternaPropagator>(account, dir.path(), QStringLiteral("/"), &journal);
        SyncOptions options;
        options._parallelNetworkJobs = parallelJobs;
        propagator->setSyncOptions(options);
        return propagator;
    }

    QTemporaryDir dir;
    SyncJournalDb journal;
};

/// Runs the event loop until the posted events (0 ms single shots, queued
/// calls) have run out, without waiting for real timers.
inline void settle()
{
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace Test
} // namespace LNT

Q_DECLARE_OPERATORS_FOR_FLAGS(LNT::Test::FakeItemJob::Knobs)
