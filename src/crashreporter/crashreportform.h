#pragma once

#include <QByteArray>
#include <QMap>

namespace LNT {

/// The fields of one crash report and their encoding as the body of a
/// "multipart/form-data" POST, in the exact form the crash-report server reads:
/// the fields in ascending byte order of their names, every line ended by
/// CR LF, and a closing boundary line without the usual trailing "--".
class CrashReportForm
{
public:
    static const QByteArray boundary; ///< "thkboundary"
    /// The request's Content-Type: "multipart/form-data; boundary=thkboundary".
    static QByteArray contentType();

    /// Sets a plain field; a field of the same name is replaced.
    void setField(const QByteArray &name, const QByteArray &value);
    /// Sets a file field, sent with its file name and content type.
    void setFileField(const QByteArray &name, const QByteArray &content, const QByteArray &fileName,
        const QByteArray &contentType);

    QByteArray body() const;

private:
    struct Field
    {
        QByteArray value;
        bool isFile = false;
        QByteArray fileName;
        QByteArray contentType;
    };
    QMap<QByteArray, Field> _fields; ///< QByteArray orders byte by byte
};

} // namespace LNT
