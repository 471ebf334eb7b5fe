/*
 * Keeps the registry of extensions and passes activation requests to them. submitActivationRequest
 * looks up the identifier and hands the extension a request object; the extension answers through
 * that object whenever it likes, and each answer becomes a task on the manager's queue that calls
 * the delegate. The mutex guards the registry alone and is released before an extension is called.
 */
#include "systemextensions.h"

#include "dispatchqueue.h"

#include <QHash>

#include <mutex>

namespace NMB::Platform {

ActivationRequest::ActivationRequest(const QString &identifier, std::shared_ptr<ActivationRequestDelegate> delegate)
    : _identifier(identifier)
    , _delegate(std::move(delegate))
{
}

void ActivationRequest::finish(ActivationResult result)
{
    // The task holds its own copies of the delegate and identifier, so the request may be gone by
    // the time it runs.
    SystemExtensionManager::shared().queue().async(
        [delegate = _delegate, identifier = _identifier, result] { delegate->requestDidFinish(identifier, result); });
}

void ActivationRequest::fail(const QString &errorText)
{
    SystemExtensionManager::shared().queue().async([delegate = _delegate, identifier = _identifier, errorText] {
        delegate->requestDidFail(identifier, errorText);
    });
}

void ActivationRequest::needsUserApproval()
{
    SystemExtensionManager::shared().queue().async(
        [delegate = _delegate, identifier = _identifier] { delegate->requestNeedsUserApproval(identifier); });
}

void ActivationRequest::askToReplace(
    const QString &installedVersion, const QString &newVersion, std::function<void(ReplacementAction)> answer)
{
    SystemExtensionManager::shared().queue().async(
        [delegate = _delegate, identifier = _identifier, installedVersion, newVersion, answer] {
            // The answer runs in the same task as the delegate's decision, so a slow one delays
            // the answers queued behind it.
            answer(delegate->actionForReplacingExtension(identifier, installedVersion, newVersion));
        });
}

struct SystemExtensionManager::Private
{
    mutable std::mutex mutex;
    QHash<QString, std::weak_ptr<SystemExtension>> extensions;
    // Declared last and so destroyed first: its remaining tasks run while the registry and mutex
    // still exist.
    DispatchQueue queue;
};

SystemExtensionManager::SystemExtensionManager()
    : d(std::make_unique<Private>())
{
}

SystemExtensionManager::~SystemExtensionManager() = default;

SystemExtensionManager &SystemExtensionManager::shared()
{
    static SystemExtensionManager manager;
    return manager;
}

void SystemExtensionManager::registerExtension(const QString &identifier, std::weak_ptr<SystemExtension> extension)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->extensions.insert(identifier, std::move(extension));
}

void SystemExtensionManager::unregisterExtension(const QString &identifier, const SystemExtension *extension)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto it = d->extensions.find(identifier);
    if (it == d->extensions.end())
        return;
    // An extension that is being destroyed no longer locks; compare addresses.
    const auto registered = it->lock();
    // An expired entry goes whoever asks. A live one goes only for its own extension, so a late
    // call cannot remove a successor under the same identifier.
    if (!registered || registered.get() == extension)
        d->extensions.erase(it);
}

void SystemExtensionManager::submitActivationRequest(
    const QString &identifier, std::shared_ptr<ActivationRequestDelegate> delegate)
{
    auto request = std::make_shared<ActivationRequest>(identifier, std::move(delegate));
    // The shared pointer keeps the extension alive during the call.
    if (auto extension = lookUpService(identifier))
        extension->activationRequested(request);
    else
        request->fail(QStringLiteral("No system extension with the identifier %1").arg(identifier));
}

std::shared_ptr<SystemExtension> SystemExtensionManager::lookUpService(const QString &machServiceName) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // An unknown name yields an empty weak pointer, so it gives null just as a destroyed extension
    // does.
    return d->extensions.value(machServiceName).lock();
}

DispatchQueue &SystemExtensionManager::queue()
{
    return d->queue;
}

} // namespace NMB::Platform
