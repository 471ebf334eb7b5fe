#include "checksums.h"

#include "asserts.h"
#include "threadhandoff.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPromise>
#include <QRunnable>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

namespace LNT {

Q_LOGGING_CATEGORY(lcChecksums, "common.checksums", QtInfoMsg)

namespace {

    // One buffer of this size is reused for every read of a computation, so
    // that no file is ever held in memory as a whole; large enough that the
    // cost of each read vanishes beside the hashing.
    constexpr qint64 readBlockSize = qint64(1) << 20;

    bool checksumComputationDisabled()
    {
        static const bool disabled = !qEnvironmentVariableIsEmpty("LANTERNA_DISABLE_CHECKSUM_COMPUTATIONS");
        return disabled;
    }

    // Feeds the device's remaining content to `consume` block by block. False
    // when the device is not readable, a read fails, `consume` fails, or the
    // device stops before its end: a digest of part of the content is never
    // passed off as the checksum of the whole.
    template <typename Consume>
    bool readBlocks(QIODevice *device, Consume consume)
    {
        if (!device || !device->isOpen() || !device->isReadable())
            return false;
        QByteArray buffer(readBlockSize, Qt::Uninitialized);
        for (;;) {
            const qint64 length = device->read(buffer.data(), readBlockSize);
            if (length < 0) {
                qCWarning(lcChecksums) << "Reading failed while computing a checksum:" << device->errorString();
                return false;
            }
            if (length == 0)
                break;
            if (!consume(buffer.constData(), length))
                return false;
        }
        if (!device->atEnd()) {
            qCWarning(lcChecksums) << "The content ended early while computing a checksum:" << device->errorString();
            return false;
        }
        return true;
    }

    // The digest algorithms of OpenSSL's libcrypto, looked up once per process:
    // each lookup takes a lock, and discovery hashes many small files. The
    // algorithms stay for the life of the process, since a computation on
    // another thread may use them while static objects go away.
    class OpenSslDigests
    {
    public:
        OpenSslDigests()
            : _md5(fetch("MD5"))
            , _sha1(fetch("SHA1"))
            , _sha256(fetch("SHA2-256"))
            , _sha3_256(fetch("SHA3-256"))
        {
        }

        /// Null when the loaded providers do not offer the algorithm (a
        /// FIPS-only configuration has no MD5, for example).
        const EVP_MD *digest(QCryptographicHash::Algorithm algorithm) const
        {
            switch (algorithm) {
            case QCryptographicHash::Md5:
                return _md5;
            case QCryptographicHash::Sha1:
                return _sha1;
            case QCryptographicHash::Sha256:
                return _sha256;
            case QCryptographicHash::Sha3_256:
                return _sha3_256;
            default:
                return nullptr;
            }
        }

    private:
        static EVP_MD *fetch(const char *name)
        {
            EVP_MD *digest = EVP_MD_fetch(nullptr, name, nullptr);
            if (!digest) {
                // Leaves no error behind for the next OpenSSL user of this thread.
                ERR_clear_error();
                qCInfo(lcChecksums) << "OpenSSL offers no" << name << "digest; Qt computes it instead";
            }
            return digest;
        }

        EVP_MD *_md5;
        EVP_MD *_sha1;
        EVP_MD *_sha256;
        EVP_MD *_sha3_256;
    };

    QByteArray calcOpenSslDigest(QIODevice *device, const EVP_MD *digest)
    {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        if (!context || EVP_DigestInit_ex2(context.get(), digest, nullptr) != 1) {
            qCWarning(lcChecksums) << "OpenSSL could not start a" << EVP_MD_get0_name(digest) << "digest";
            return QByteArray();
        }
        const bool ok = readBlocks(device, [&context](const char *data, qint64 length) {
            return EVP_DigestUpdate(context.get(), data, size_t(length)) == 1;
        });
        unsigned char result[EVP_MAX_MD_SIZE];
        unsigned int resultLength = 0;
        if (!ok || EVP_DigestFinal_ex(context.get(), result, &resultLength) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(result), resultLength).toHex();
    }

    QByteArray calcQtDigest(QIODevice *device, QCryptographicHash::Algorithm algorithm)
    {
        QCryptographicHash hash(algorithm);
        const bool ok = readBlocks(device, [&hash](const char *data, qint64 length) {
            hash.addData(QByteArrayView(data, length));
            return true;
        });
        if (!ok)
            return QByteArray();
        return hash.result().toHex();
    }

    // OpenSSL computes the digests several times faster than Qt where the
    // processor has instructions for them; Qt's own code is the fallback.
    QByteArray calcCryptoHash(QIODevice *device, QCryptographicHash::Algorithm algorithm)
    {
        static const OpenSslDigests openSsl;
        if (const EVP_MD *digest = openSsl.digest(algorithm))
            return calcOpenSslDigest(device, digest);
        return calcQtDigest(device, algorithm);
    }

    QByteArray describeDevice(const QIODevice *device)
    {
        return QByteArray::number(reinterpret_cast<quintptr>(device), 16).prepend("0x");
    }

} // namespace

QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (checksumType.isEmpty() || checksum.isEmpty())
        return QByteArray();
    QByteArray header = checksumType;
    header.append(':');
    header.append(checksum);
    return header;
}

bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum)
{
    if (header.isEmpty()) {
        type->clear();
        checksum->clear();
        return true;
    }
    const auto colon = header.indexOf(':');
    if (colon < 0)
        return false;
    *type = header.left(colon);
    *checksum = header.mid(colon + 1);
    return true;
}

QByteArray parseChecksumHeaderType(const QByteArray &header)
{
    const auto colon = header.indexOf(':');
    if (colon < 0)
        return QByteArray();
    return header.left(colon);
}

QByteArray findBestChecksum(const QByteArray &checksums)
{
    // Strongest first; the position in the list does not matter.
    static const char *const preferred[] = { "SHA3-256:", "SHA256:", "SHA1:", "MD5:", "Adler32:" };
    for (const char *prefix : preferred) {
        const auto start = checksums.indexOf(prefix);
        if (start < 0)
            continue;
        const auto end = checksums.indexOf(' ', start);
        return end < 0 ? checksums.mid(start) : checksums.mid(start, end - start);
    }
    return QByteArray();
}

bool uploadChecksumEnabled()
{
    static const bool enabled = qEnvironmentVariableIsEmpty("LANTERNA_DISABLE_CHECKSUM_UPLOAD");
    return enabled;
}

QByteArray contentChecksumType()
{
    static const QByteArray type = qEnvironmentVariableIsSet("LANTERNA_CONTENT_CHECKSUM_TYPE")
        ? qgetenv("LANTERNA_CONTENT_CHECKSUM_TYPE")
        : QByteArray(checksumTypeSha1);
    return type;
}

QByteArray calcMd5(QIODevice *device)
{
    return calcCryptoHash(device, QCryptographicHash::Md5);
}

QByteArray calcSha1(QIODevice *device)
{
    return calcCryptoHash(device, QCryptographicHash::Sha1);
}

QByteArray calcAdler32(QIODevice *device)
{
    uLong adler = adler32(0L, Z_NULL, 0);
    const bool ok = readBlocks(device, [&adler](const char *data, qint64 length) {
        adler = adler32(adler, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(length));
        return true;
    });
    if (!ok)
        return QByteArray();
    return QByteArray::number(static_cast<quint64>(adler), 16);
}

namespace {

    /// One checksum computed on the global thread pool, its result reported
    /// to a future. The task owns its device and copy of the type only, so
    /// that it may outlive the ComputeChecksum that started it.
    class ChecksumTask : public QRunnable
    {
    public:
        ChecksumTask(std::unique_ptr<QIODevice> device, const QByteArray &type, std::shared_ptr<const char> resultKey)
            : _device(std::move(device))
            , _type(type)
            , _resultKey(std::move(resultKey))
        {
            setAutoDelete(true);
            _promise.start();
        }

        QFuture<QByteArray> future() { return _promise.future(); }

        void run() override
        {
            // Everything set up before the start (see startOnGlobalThreadPool).
            markHandoffAcquire(this);
            _promise.addResult(compute());
            // The result reaches the starting thread through the future, whose
            // locking the thread checker does not see.
            markHandoffRelease(_resultKey.get());
            _promise.finish();
        }

    private:
        QByteArray compute()
        {
            if (!_device->open(QIODevice::ReadOnly)) {
                if (auto file = qobject_cast<QFile *>(_device.get())) {
                    qCWarning(lcChecksums) << "Could not open file" << file->fileName()
                                           << "for reading to compute a checksum" << file->errorString();
                } else {
                    qCWarning(lcChecksums) << "Could not open device" << describeDevice(_device.get())
                                           << "for reading to compute a checksum" << _device->errorString();
                }
                return QByteArray();
            }
            const QByteArray result = ComputeChecksum::computeNow(_device.get(), _type);
            _device->close();
            return result;
        }

        std::unique_ptr<QIODevice> _device;
        const QByteArray _type;
        const std::shared_ptr<const char> _resultKey;
        QPromise<QByteArray> _promise;
    };

} // namespace

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
{
}

// The running task owns what it touches, so it may outlive this object; its
// result is then dropped with the watcher.
ComputeChecksum::~ComputeChecksum()
{
    // A finished task's result may go with the watcher, here.
    markHandoffAcquire(_resultKey.get());
}

void ComputeChecksum::setChecksumType(const QByteArray &type)
{
    _checksumType = type;
}

QByteArray ComputeChecksum::checksumType() const
{
    return _checksumType;
}

void ComputeChecksum::start(const QString &filePath)
{
    qCInfo(lcChecksums) << "Computing" << _checksumType << "checksum of" << filePath << "in a thread";
    startImpl(std::make_unique<QFile>(filePath));
}

void ComputeChecksum::start(std::unique_ptr<QIODevice> device)
{
    ENFORCE(device);
    qCInfo(lcChecksums) << "Computing" << _checksumType << "checksum of device" << device.get() << "in a thread";
    ASSERT(!device->parent());
    startImpl(std::move(device));
}

void ComputeChecksum::startImpl(std::unique_ptr<QIODevice> device)
{
    connect(&_watcher, &QFutureWatcherBase::finished, this, &ComputeChecksum::slotCalculationDone,
        Qt::UniqueConnection);

    // A key of each task's own, kept by both sides: the address is not reused
    // while either may still mark with it.
    _resultKey = std::make_shared<const char>('\0');
    auto task = new ChecksumTask(std::move(device), _checksumType, _resultKey);
    _watcher.setFuture(task->future());
    startOnGlobalThreadPool(task);
}

QByteArray ComputeChecksum::computeNow(QIODevice *device, const QByteArray &checksumType)
{
    if (checksumComputationDisabled()) {
        qCWarning(lcChecksums) << "Checksum computation disabled by environment variable";
        return QByteArray();
    }

    if (checksumType == checksumTypeMd5)
        return calcMd5(device);
    if (checksumType == checksumTypeSha1)
        return calcSha1(device);
    if (checksumType == checksumTypeSha256)
        return calcCryptoHash(device, QCryptographicHash::Sha256);
    if (checksumType == checksumTypeSha3_256)
        return calcCryptoHash(device, QCryptographicHash::Sha3_256);
    if (checksumType == checksumTypeAdler32)
        return calcAdler32(device);

    if (!checksumType.isEmpty())
        qCWarning(lcChecksums) << "Unknown checksum type:" << checksumType;
    return QByteArray();
}

QByteArray ComputeChecksum::computeNowOnFile(const QString &filePath, const QByteArray &checksumType)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcChecksums) << "Could not open file" << filePath << "for reading and computing checksum"
                               << file.errorString();
        return QByteArray();
    }
    return computeNow(&file, checksumType);
}

void ComputeChecksum::slotCalculationDone()
{
    // What the task did before it finished (see ChecksumTask::run).
    markHandoffAcquire(_resultKey.get());
    const QFuture<QByteArray> future = _watcher.future();
    // A cancelled or replaced task carries no result.
    const QByteArray checksum = future.resultCount() > 0 ? future.result() : QByteArray();
    if (checksum.isNull())
        emit done(QByteArray(), QByteArray());
    else
        emit done(_checksumType, checksum);
}

ValidateChecksumHeader::ValidateChecksumHeader(QObject *parent)
    : QObject(parent)
{
}

ComputeChecksum *ValidateChecksumHeader::prepareStart(const QByteArray &checksumHeader)
{
    if (checksumHeader.isEmpty()) {
        emit validated(QByteArray(), QByteArray());
        return nullptr;
    }

    if (!parseChecksumHeader(checksumHeader, &_expectedChecksumType, &_expectedChecksum)) {
        qCWarning(lcChecksums) << "Checksum header malformed:" << checksumHeader;
        emit validationFailed(tr("The checksum header is malformed."));
        return nullptr;
    }

    auto calculator = new ComputeChecksum(this);
    calculator->setChecksumType(_expectedChecksumType);
    connect(calculator, &ComputeChecksum::done, this, &ValidateChecksumHeader::slotChecksumCalculated);
    return calculator;
}

void ValidateChecksumHeader::start(const QString &filePath, const QByteArray &checksumHeader)
{
    if (auto calculator = prepareStart(checksumHeader))
        calculator->start(filePath);
}

void ValidateChecksumHeader::start(std::unique_ptr<QIODevice> device, const QByteArray &checksumHeader)
{
    if (auto calculator = prepareStart(checksumHeader))
        calculator->start(std::move(device));
}

void ValidateChecksumHeader::slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (checksumType != _expectedChecksumType) {
        emit validationFailed(tr("The checksum header contained an unknown checksum type '%1'")
                                  .arg(QString::fromLatin1(_expectedChecksumType)));
        return;
    }
    if (checksum != _expectedChecksum) {
        emit validationFailed(tr("The downloaded file does not match the checksum, it will be resumed."));
        return;
    }
    emit validated(checksumType, checksum);
}

TidelChecksumHook::TidelChecksumHook() = default;

QByteArray TidelChecksumHook::hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void *context)
{
    Q_UNUSED(context)

    const QByteArray type = parseChecksumHeaderType(otherChecksumHeader);
    if (type.isEmpty())
        return QByteArray();

    const QString filePath = QString::fromUtf8(path);
    qCInfo(lcChecksums) << "Computing" << type << "checksum of" << filePath << "in the tidel hook";
    const QByteArray checksum = ComputeChecksum::computeNowOnFile(filePath, type);
    if (checksum.isNull()) {
        qCWarning(lcChecksums) << "Failed to compute checksum" << type << "for" << filePath;
        return QByteArray();
    }
    return makeChecksumHeader(type, checksum);
}

} // namespace LNT
