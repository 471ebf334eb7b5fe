#pragma once

#include <QObject>

/// The receiver of one sync run's progress. nimbracmd prints no progress: it
/// only takes the engine's signal, for the length of one run.
class Cmd : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    void transmissionProgressSlot() { }
};
