/*
 * Fetches a user's avatar over HTTP and can cut a picture to a circle. The constructor settles the
 * URL from the server version known at that moment, startRequest() sends the GET, and finished()
 * hands the image on through the avatarPixmap signal. makeCircularAvatar() uses no job state.
 */
#include "avatarjob.h"

#include "account.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>

namespace LNT {

Q_LOGGING_CATEGORY(lcAvatarJob, "sync.networkjob.avatar", QtInfoMsg)

AvatarJob::AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
    const QString pathTemplate = account->serverVersionInt() < Account::makeServerVersion(10, 0, 0)
        ? QStringLiteral("index.php/avatar/%1/%2")
        : QStringLiteral("remote.php/dav/avatars/%1/%2.png");
    // Filling both places in one arg() call keeps a user id that contains "%2" intact.
    _avatarUrl = Utility::concatUrlPath(account->url(), pathTemplate.arg(userId, QString::number(size)));
}

void AvatarJob::startRequest()
{
    sendRequest("GET", _avatarUrl);
    AbstractNetworkJob::startRequest();
}

bool AvatarJob::finished()
{
    QImage avatar;
    if (reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
        const QByteArray data = reply()->readAll();
        if (!data.isEmpty() && avatar.loadFromData(data))
            qCDebug(lcAvatarJob) << "Retrieved Avatar pixmap!";
    }
    // Emitted on failure as well: a status other than 200, an empty body or undecodable data gives
    // a null image, which receivers must expect.
    emit avatarPixmap(avatar);
    return true;
}

QImage AvatarJob::makeCircularAvatar(const QImage &baseAvatar)
{
    // The width alone sets the square, and the picture is drawn unscaled from the top left: 64x100
    // shows its top 64 rows.
    const int diameter = baseAvatar.width();
    if (diameter <= 0)
        return QImage();
    // Indexed and monochrome images cannot be painted on; everything else keeps its format.
    QImage::Format format = baseAvatar.format();
    if (format == QImage::Format_Mono || format == QImage::Format_MonoLSB || format == QImage::Format_Indexed8)
        format = QImage::Format_ARGB32_Premultiplied;
    QImage avatar(diameter, diameter, format);
    avatar.fill(Qt::transparent);

    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(0, 0, diameter, diameter);
    // The clip must be set before drawing, so that the corners keep the fill.
    painter.setClipPath(circle, Qt::ReplaceClip);
    painter.drawImage(0, 0, baseAvatar);
    // Painting has to end before the image is returned, as the painter still refers to it.
    painter.end();
    return avatar;
}

} // namespace LNT
