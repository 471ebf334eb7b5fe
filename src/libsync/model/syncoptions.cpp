#include "syncoptions.h"

#include "vfs.h"

#include <QLoggingCategory>

namespace LNT {

namespace {

    Q_LOGGING_CATEGORY(lcSyncOptions, "sync.syncoptions", QtInfoMsg)

    enum class ZeroValue { Accepted, Rejected };

    /// Sets `field` from the variable when it holds an unsigned 32-bit decimal
    /// number (and is not 0 unless zero is accepted). A chunk size of 0 would
    /// reach the uploads, which divide by it and never advance, so a bad value
    /// keeps what the field had.
    void readUnsignedVariable(const char *name, qint64 &field, ZeroValue zero)
    {
        const QByteArray text = qgetenv(name);
        if (text.isEmpty())
            return;
        bool ok = false;
        const uint value = text.toUInt(&ok, 10);
        if (!ok || (value == 0 && zero == ZeroValue::Rejected)) {
            qCWarning(lcSyncOptions) << "Ignoring" << name << "with the value" << text << "- keeping" << field;
            return;
        }
        field = value;
    }

} // namespace

std::chrono::milliseconds SyncOptions::minimumFileAgeForUpload(2000);

SyncOptions::SyncOptions()
    : _vfs(new VfsOff(nullptr))
{
}

SyncOptions::~SyncOptions() = default;

void SyncOptions::fillFromEnvironmentVariables()
{
    readUnsignedVariable("LANTERNA_CHUNK_SIZE", _initialChunkSize, ZeroValue::Rejected);
    readUnsignedVariable("LANTERNA_MIN_CHUNK_SIZE", _minChunkSize, ZeroValue::Rejected);
    readUnsignedVariable("LANTERNA_MAX_CHUNK_SIZE", _maxChunkSize, ZeroValue::Rejected);
    // 0 is a real choice here: it switches the adaptation of the chunk size off.
    readUnsignedVariable("LANTERNA_TARGET_CHUNK_UPLOAD_DURATION", _targetChunkUploadDuration, ZeroValue::Accepted);

    bool ok = false;
    const int parallel = qgetenv("LANTERNA_MAX_PARALLEL").toInt(&ok, 0);
    if (ok && parallel > 0)
        _parallelNetworkJobs = parallel;
}

void SyncOptions::verifyChunkSizes()
{
    _minChunkSize = qMin(_minChunkSize, _initialChunkSize);
    _maxChunkSize = qMax(_maxChunkSize, _initialChunkSize);
}

} // namespace LNT
