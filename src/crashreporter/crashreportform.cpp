/*
 * Keeps a report's fields in a map by name and joins them into one multipart body on request.
 * Encoding leaves the fields as they are, so a form can be changed and encoded again for another
 * sending.
 */
#include "crashreportform.h"

namespace LNT {

const QByteArray CrashReportForm::boundary = QByteArrayLiteral("thkboundary");

QByteArray CrashReportForm::contentType()
{
    return QByteArrayLiteral("multipart/form-data; boundary=") + boundary;
}

void CrashReportForm::setField(const QByteArray &name, const QByteArray &value)
{
    _fields.insert(name, Field { value, false, {}, {} });
}

void CrashReportForm::setFileField(const QByteArray &name, const QByteArray &content, const QByteArray &fileName,
    const QByteArray &contentType)
{
    _fields.insert(name, Field { content, true, fileName, contentType });
}

QByteArray CrashReportForm::body() const
{
    static const QByteArray lineEnd = QByteArrayLiteral("\r\n");
    const QByteArray boundaryLine = "--" + boundary + lineEnd;

    QByteArray body;
    for (auto field = _fields.cbegin(); field != _fields.cend(); ++field) {
        body += boundaryLine;
        body += "Content-Disposition: form-data; name=\"" + field.key() + '"';
        if (field->isFile) {
            body += "; filename=\"" + field->fileName + '"' + lineEnd;
            body += "Content-Type: " + field->contentType;
        }
        // The first line end closes the last header, Content-Disposition or, for a file,
        // Content-Type; the second makes the empty line that must stand between headers and value.
        body += lineEnd + lineEnd;
        body += field->value + lineEnd;
    }
    body += boundaryLine;
    return body;
}

} // namespace LNT
