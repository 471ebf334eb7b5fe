#pragma once

// Content checksums: the checksum header ("TYPE:value"), the choice of the best
// header from a server's list, computing a checksum at once or on Qt's global
// thread pool, and checking a file against an expected header.
//
// Supported types: "MD5", "SHA1", "SHA256", "SHA3-256" (digests in lower-case
// hexadecimal) and "Adler32" (zlib's Adler-32 in lower-case hexadecimal without
// leading zeros). Every failed computation yields a null byte array.

#include "tidellib.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QObject>

#include <memory>

class QIODevice;

namespace LNT {

TIDEL_EXPORT const QLoggingCategory &lcChecksums();

/// The names of the checksum types, as they appear in headers.
inline constexpr char checksumTypeMd5[] = "MD5";
inline constexpr char checksumTypeSha1[] = "SHA1";
inline constexpr char checksumTypeSha256[] = "SHA256";
inline constexpr char checksumTypeSha3_256[] = "SHA3-256";
inline constexpr char checksumTypeAdler32[] = "Adler32";

/// "type:checksum"; a null byte array when either part is empty.
TIDEL_EXPORT QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum);

/// Splits a header at its first colon. An empty header clears both outputs and
/// succeeds; a header without a colon fails and leaves the outputs untouched.
TIDEL_EXPORT bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum);

/// The text before the first colon; null when there is none.
TIDEL_EXPORT QByteArray parseChecksumHeaderType(const QByteArray &header);

/// The preferred header of a space-separated list, by type in the order SHA3-256,
/// SHA256, SHA1, MD5, Adler32; null when none of them occurs.
TIDEL_EXPORT QByteArray findBestChecksum(const QByteArray &checksums);

/// False once LANTERNA_DISABLE_CHECKSUM_UPLOAD holds a value (read once per process).
TIDEL_EXPORT bool uploadChecksumEnabled();

/// The type of content checksums: LANTERNA_CONTENT_CHECKSUM_TYPE when set (even
/// to an empty value), else "SHA1". Read once per process.
TIDEL_EXPORT QByteArray contentChecksumType();

/// Checksums of a device's remaining content; null when reading fails.
TIDEL_EXPORT QByteArray calcMd5(QIODevice *device);
TIDEL_EXPORT QByteArray calcSha1(QIODevice *device);
TIDEL_EXPORT QByteArray calcAdler32(QIODevice *device);

/// Computes one checksum of a file or device, either at once on the calling
/// thread or as a task on the global thread pool whose result comes back as
/// `done` on the thread this object lives in.
class TIDEL_EXPORT ComputeChecksum : public QObject
{
    Q_OBJECT
public:
    explicit ComputeChecksum(QObject *parent = nullptr);
    ~ComputeChecksum() override;

    /// The type used by the next start.
    void setChecksumType(const QByteArray &type);
    QByteArray checksumType() const;

    /// Computes the checksum of the file in the background; the file is opened
    /// inside the task. Emits `done` when finished.
    void start(const QString &filePath);

    /// Takes the device over (it must exist and have no parent) and computes its
    /// checksum in the background. Emits `done` when finished.
    void start(std::unique_ptr<QIODevice> device);

    /// Computes from the device's current position to its end, on the calling thread.
    static QByteArray computeNow(QIODevice *device, const QByteArray &checksumType);

    /// Opens the file read-only and computes its checksum on the calling thread.
    static QByteArray computeNowOnFile(const QString &filePath, const QByteArray &checksumType);

signals:
    /// One per finished start; both values are empty when nothing could be computed.
    void done(const QByteArray &checksumType, const QByteArray &checksum);

private slots:
    void slotCalculationDone();

private:
    void startImpl(std::unique_ptr<QIODevice> device);

    QByteArray _checksumType;
    QFutureWatcher<QByteArray> _watcher;
    /// Marks the current task's result for a thread checker (see threadhandoff.h).
    std::shared_ptr<const char> _resultKey;
};

/// Checks a file or device against an expected checksum header and reports the
/// outcome through exactly one of its two signals.
class TIDEL_EXPORT ValidateChecksumHeader : public QObject
{
    Q_OBJECT
public:
    explicit ValidateChecksumHeader(QObject *parent = nullptr);

    /// An empty header validates, and a malformed one fails, before start returns:
    /// connect to the signals first.
    void start(const QString &filePath, const QByteArray &checksumHeader);
    void start(std::unique_ptr<QIODevice> device, const QByteArray &checksumHeader);

signals:
    void validated(const QByteArray &checksumType, const QByteArray &checksum);
    void validationFailed(const QString &errMsg);

private slots:
    void slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum);

private:
    /// Parses the header; returns the computer to start, or null when the outcome
    /// was already signalled.
    ComputeChecksum *prepareStart(const QByteArray &checksumHeader);

    QByteArray _expectedChecksumType;
    QByteArray _expectedChecksum;
};

/// Carrier of the checksum hook offered to the library's callers.
class TIDEL_EXPORT TidelChecksumHook : public QObject
{
    Q_OBJECT
public:
    TidelChecksumHook();

    /// A new header for the file at `path` (UTF-8), of the type of `otherChecksumHeader`;
    /// null when that type is empty or the computation fails. `context` is not used.
    static QByteArray hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void *context);
};

} // namespace LNT
