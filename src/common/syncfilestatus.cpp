/*
 * Builds the status text from the tag, then adds the shared suffix; Ignore and Excluded give the
 * same word.
 */
#include "syncfilestatus.h"

namespace LNT {

namespace {
    const int registered = qRegisterMetaType<SyncFileStatus>();
}

QString SyncFileStatus::toSocketAPIString() const
{
    Q_UNUSED(registered);
    QString text;
    switch (_tag) {
    case Nop:
        // Returns before the suffix step, so a shared Nop stays "NOP" while a shared Ok becomes
        // "OK+SWM".
        return QStringLiteral("NOP");
    case Sync:
        text = QStringLiteral("SYNC");
        break;
    case Ignore:
    case Excluded:
        text = QStringLiteral("IGNORE");
        break;
    case Ok:
        text = QStringLiteral("OK");
        break;
    case Error:
        text = QStringLiteral("ERROR");
        break;
    case Online:
        text = QStringLiteral("ONLINE");
        break;
    }
    if (_shared)
        text += QStringLiteral("+SWM");
    return text;
}

} // namespace LNT
