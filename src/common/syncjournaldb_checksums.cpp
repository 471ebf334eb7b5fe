// Checksum-type names (table checksumtype) and the server's data fingerprint
// (table datafingerprint).

#include "syncjournaldb.h"

namespace LNT {

QByteArray SyncJournalDb::getChecksumType(int checksumTypeId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};

    const auto query = _queryManager.get(PreparedSqlQueryManager::ChecksumTypeNameSelect,
        QByteArrayLiteral("SELECT name FROM checksumtype WHERE id=?1"), _db);
    if (!query)
        return {};
    query->bindValue(1, checksumTypeId);
    if (!query->exec())
        return {};
    if (!query->next().hasRow) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumTypeId;
        return {};
    }
    return query->baValue(0);
}

QByteArray SyncJournalDb::dataFingerprint()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};

    const auto query = _queryManager.get(PreparedSqlQueryManager::DataFingerprintSelect,
        QByteArrayLiteral("SELECT fingerprint FROM datafingerprint"), _db);
    if (!query || !query->exec() || !query->next().hasRow)
        return {};
    return query->baValue(0);
}

void SyncJournalDb::setDataFingerprint(const QByteArray &dataFingerprint)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    const auto deleteQuery = _queryManager.get(PreparedSqlQueryManager::DataFingerprintDelete,
        QByteArrayLiteral("DELETE FROM datafingerprint;"), _db);
    const auto insertQuery = _queryManager.get(PreparedSqlQueryManager::DataFingerprintInsert,
        QByteArrayLiteral("INSERT INTO datafingerprint (fingerprint) VALUES (?1);"), _db);
    if (!deleteQuery || !insertQuery)
        return;

    // The old value stays unless the new one is stored: without a stored value the
    // next run cannot tell that the server was restored from a backup.
    changeAllOrNothing(QByteArrayLiteral("datafingerprint"), [&]() {
        if (!deleteQuery->exec())
            return false;
        // Text, also when empty, so that the column never holds NULL.
        insertQuery->bindValue(1, QString::fromUtf8(dataFingerprint));
        return insertQuery->exec();
    });
}

} // namespace LNT
