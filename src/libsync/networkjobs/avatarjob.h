#pragma once

#include "abstractnetworkjob.h"

#include <QImage>
#include <QUrl>

namespace LNT {

/// Downloads the avatar image of a user from the account's server. The URL
/// depends on the server version: servers before 10.0.0 serve avatars below
/// "index.php/avatar/", later ones below "remote.php/dav/avatars/".
///
/// Ends with exactly one avatarPixmap; any failure gives a null image.
class NIMBRASYNC_EXPORT AvatarJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// `size` is the edge length in pixels asked of the server.
    AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent = nullptr);

    QUrl avatarUrl() const { return _avatarUrl; }

    /// The image cut to the circle inscribed in a square as wide as the image. The
    /// height is not looked at: a taller image is cut off at the bottom, a flatter
    /// one leaves the lower part transparent.
    static QImage makeCircularAvatar(const QImage &baseAvatar);

signals:
    void avatarPixmap(const QImage &image);

protected:
    void startRequest() override;

private slots:
    bool finished() override;

private:
    QUrl _avatarUrl;
};

} // namespace LNT
