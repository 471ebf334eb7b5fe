#pragma once

#include "nimbrasynclib.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace LNT {

/// A reply for a request that never reached the wire (the account had no network
/// access manager to send it with). It finishes with its error on the next turn of
/// the event loop, like a request that failed in transit, so that whoever sent it
/// sees the same finished() as for every other failure and always has a reply to read.
class NIMBRASYNC_EXPORT LocalErrorReply : public QNetworkReply
{
    Q_OBJECT
public:
    LocalErrorReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
        QNetworkReply::NetworkError error, const QString &errorText, QObject *parent = nullptr);

    /// Finishes at once with OperationCanceledError when it has not finished yet.
    void abort() override;
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void finishWith(QNetworkReply::NetworkError error, const QString &errorText);
};

} // namespace LNT
