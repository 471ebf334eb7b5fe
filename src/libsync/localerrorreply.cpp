#include "localerrorreply.h"

#include <QCoreApplication>
#include <QPointer>

namespace LNT {

LocalErrorReply::LocalErrorReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
    QNetworkReply::NetworkError error, const QString &errorText, QObject *parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly);
    // The sender connects to the reply after it is returned: finishing now would go unheard.
    QMetaObject::invokeMethod(this, [this, error, errorText] { finishWith(error, errorText); }, Qt::QueuedConnection);
}

void LocalErrorReply::abort()
{
    finishWith(OperationCanceledError, QCoreApplication::translate("LNT::LocalErrorReply", "Operation canceled"));
}

qint64 LocalErrorReply::readData(char *, qint64)
{
    return -1;
}

void LocalErrorReply::finishWith(QNetworkReply::NetworkError error, const QString &errorText)
{
    if (isFinished())
        return;
    setError(error, errorText);
    setFinished(true);
    QPointer<LocalErrorReply> guard(this);
    emit errorOccurred(error);
    // A receiver of the error may have deleted the reply.
    if (guard)
        emit finished();
}

} // namespace LNT
