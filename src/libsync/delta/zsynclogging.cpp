/*
 * Defines the delta logging categories and makes control-file bytes printable. The length limit
 * counts input bytes before escaping, so 100 bytes can become 400 characters plus the dots.
 */
#include "zsynclogging.h"

namespace LNT {

Q_LOGGING_CATEGORY(lcZsyncSeed, "sync.propagate.zsync.seed", QtInfoMsg)
Q_LOGGING_CATEGORY(lcZsyncGenerate, "sync.propagate.zsync.generate", QtInfoMsg)
Q_LOGGING_CATEGORY(lcZsyncGet, "sync.networkjob.zsync.get", QtInfoMsg)
Q_LOGGING_CATEGORY(lcZsyncPut, "sync.networkjob.zsync.put", QtInfoMsg)

QString controlTextForLog(QByteArrayView text)
{
    static const char hexDigits[] = "0123456789abcdef";
    QString printable;
    const QByteArrayView shown = text.first(qMin(text.size(), maximumLoggedControlText));
    printable.reserve(shown.size() + 3);
    for (const char character : shown) {
        // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15: 0xe9 becomes
        // "\xe9". A backslash becomes "\x5c", which keeps escapes unambiguous.
        const auto byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            printable.append(QLatin1Char(character));
        } else {
            printable.append(QLatin1String("\\x"));
            printable.append(QLatin1Char(hexDigits[byte >> 4]));
            printable.append(QLatin1Char(hexDigits[byte & 0xf]));
        }
    }
    if (shown.size() < text.size())
        printable.append(QLatin1String("..."));
    return printable;
}

} // namespace LNT
