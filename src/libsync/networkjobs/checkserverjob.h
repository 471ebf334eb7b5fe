#pragma once

#include "abstractnetworkjob.h"

#include <QJsonObject>
#include <QSslConfiguration>
#include <QUrl>

namespace LNT {

/// Probes the server's status document ("status.php" below the account URL): is a
/// server of the family there, which version does it run, how many requests per
/// second does it take, and where does it really live when the document was moved
/// permanently. Records the connection's TLS session in the account on the way.
///
/// Ends with exactly one of instanceFound, instanceNotFound or timeout. A 404 is
/// tried once more below "lanterna/" on the same job. An authentication failure
/// never invalidates the account's credentials.
class NIMBRASYNC_EXPORT CheckServerJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckServerJob(AccountPtr account, QObject *parent = nullptr);

    /// "version" and "productname" joined by "-".
    static QString version(const QJsonObject &info);
    static QString versionString(const QJsonObject &info);
    /// The value of "installed"; false when absent.
    static bool installed(const QJsonObject &info);

signals:
    /// A status document with the key "installed" (whatever its value) was found.
    /// `url` is the account URL, or where a permanent redirect moved the document.
    void instanceFound(const QUrl &url, const QJsonObject &info);
    /// No usable status document: an error status, a transport error, an empty
    /// body, or no "installed" in the first 4096 bytes.
    void instanceNotFound(QNetworkReply *reply);
    /// The time-out struck while the request was running.
    void timeout(const QUrl &url);

protected:
    void startRequest() override;
    bool finished() override;
    void onTimedOut() override;

private slots:
    virtual void metaDataChangedSlot();
    virtual void encryptedSlot();
    void slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

private:
    bool _subdirFallback = false;
    QUrl _serverUrl;
    int _permanentRedirects = 0;
};

/// Copies the TLS session items the configuration holds (peer certificate chain,
/// session cipher, session ticket) into the account; an item the configuration
/// lacks leaves the account's value as it was.
NIMBRASYNC_EXPORT void mergeSslConfigurationForSslButton(const QSslConfiguration &config, AccountPtr account);

} // namespace LNT
