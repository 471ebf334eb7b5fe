#pragma once

// The synchronisation status of one file as the host program's file-manager
// integration shows it: a tag plus whether the file is shared.

#include "tidellib.h"

#include <QMetaType>
#include <QString>

namespace LNT {

class TIDEL_EXPORT SyncFileStatus
{
public:
    enum SyncFileStatusTag {
        Nop = 0,
        Sync = 1,
        Ignore = 2,
        Ok = 3,
        Error = 4,
        Excluded = 5,
        Online = 6,
    };

    SyncFileStatus() = default;
    SyncFileStatus(SyncFileStatusTag tag) : _tag(tag) { }

    void set(SyncFileStatusTag tag) { _tag = tag; }
    SyncFileStatusTag tag() const { return _tag; }

    void setShared(bool isShared) { _shared = isShared; }
    bool shared() const { return _shared; }

    /// "NOP", "SYNC", "IGNORE", "OK", "ERROR", "IGNORE" (excluded) or "ONLINE",
    /// with "+SWM" appended for a shared file unless the tag is Nop.
    QString toSocketAPIString() const;

    friend bool operator==(const SyncFileStatus &a, const SyncFileStatus &b)
    {
        return a._tag == b._tag && a._shared == b._shared;
    }
    friend bool operator!=(const SyncFileStatus &a, const SyncFileStatus &b) { return !(a == b); }

private:
    SyncFileStatusTag _tag = Nop;
    bool _shared = false;
};

} // namespace LNT

Q_DECLARE_METATYPE(LNT::SyncFileStatus)
