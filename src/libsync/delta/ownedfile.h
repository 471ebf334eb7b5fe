#pragma once

// The handle of a file made by background work: the file goes with the last
// copy of its handle, so a result that nobody takes never stays on the disk.

#include "nimbrasynclib.h"

#include <QMetaType>
#include <QSharedPointer>
#include <QString>

namespace LNT {

/// Owns a file on the disk by its name: when the last copy of the handle is
/// gone, the file is removed. Copies share the file; a queued signal whose
/// receiver is gone drops its copy, and with it the file.
class NIMBRASYNC_EXPORT OwnedFile
{
public:
    /// A null handle, owning nothing.
    OwnedFile() = default;
    /// Takes the file named `fileName` over.
    static OwnedFile take(const QString &fileName);

    bool isNull() const { return !_name; }
    QString fileName() const { return _name ? *_name : QString(); }

private:
    QSharedPointer<const QString> _name;
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::OwnedFile)
