#pragma once

// A translator that marks the texts of one translation context, so that tests
// see which context a text went through, and counts the lookups in it.

#include <QTranslator>

namespace LNT {
namespace Test {

class RecordingTranslator : public QTranslator
{
public:
    explicit RecordingTranslator(const char *context)
        : _context(context)
    {
    }

    bool isEmpty() const override { return false; }

    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, _context) != 0)
            return QString();
        ++lookups;
        return QStringLiteral("<") + QString::fromUtf8(sourceText) + QStringLiteral(">");
    }

    mutable int lookups = 0;

private:
    const char *_context;
};

} // namespace Test
} // namespace LNT
