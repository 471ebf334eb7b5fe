#pragma once

// One sync run of an engine, for the tests that run whole engines in the
// macOS mode against the test server.

#include "syncengine.h"
#include "syncfileitem.h"

#include <QSignalSpy>
#include <QStringList>

/// Runs the engine once; true when the run ended and reported success. Each
/// item that did not succeed is added to `failures` as "file: error".
inline bool runOnce(LNT::SyncEngine &engine, QStringList &failures)
{
    QSignalSpy finished(&engine, &LNT::SyncEngine::finished);
    QObject context;
    QObject::connect(&engine, &LNT::SyncEngine::itemCompleted, &context, [&failures](const LNT::SyncFileItemPtr &item) {
        if (item->_status != LNT::SyncFileItem::Success && item->_status != LNT::SyncFileItem::NoStatus)
            failures.append(item->_file + QStringLiteral(": ") + item->_errorString);
    });
    engine.startSync();
    return finished.wait(120000) && finished.first().first().toBool();
}
