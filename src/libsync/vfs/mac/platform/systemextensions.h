#pragma once

// "The system" of the Wisp mode: the process-wide registry where a system
// extension registers under its identifier, which is also the name of its
// Mach service. It answers activation requests for an identifier and connects
// clients to a service, as the platform's extension manager and service
// lookup do. With nothing registered under a name, an activation fails and a
// connection is invalidated at once. Answers to a request reach its delegate
// on the system's own queue, never on the requesting thread.

#include <QString>

#include <functional>
#include <memory>

namespace NMB::Platform {

class DispatchQueue;
class WispExtensionProtocol;
class XpcPeer;

enum class ActivationResult {
    Completed = 0,
    WillCompleteAfterReboot = 1,
};

enum class ReplacementAction {
    Cancel = 0,
    Replace = 1,
};

/// The requester's side of an activation request.
class ActivationRequestDelegate
{
public:
    virtual ~ActivationRequestDelegate() = default;

    virtual ReplacementAction actionForReplacingExtension(
        const QString &identifier, const QString &installedVersion, const QString &newVersion) = 0;
    virtual void requestDidFail(const QString &identifier, const QString &errorText) = 0;
    virtual void requestDidFinish(const QString &identifier, ActivationResult result) = 0;
    /// The request waits for the user; no further answer may ever come.
    virtual void requestNeedsUserApproval(const QString &identifier) = 0;
};

/// One submitted activation request, as the extension sees it. Each answer
/// is delivered to the requester on the system's queue.
class ActivationRequest : public std::enable_shared_from_this<ActivationRequest>
{
public:
    ActivationRequest(const QString &identifier, std::shared_ptr<ActivationRequestDelegate> delegate);

    QString identifier() const { return _identifier; }

    void finish(ActivationResult result);
    void fail(const QString &errorText);
    void needsUserApproval();
    /// Asks the requester whether an installed version may be replaced; the
    /// answer comes back on the system's queue.
    void askToReplace(const QString &installedVersion, const QString &newVersion,
        std::function<void(ReplacementAction)> answer);

private:
    QString _identifier;
    std::shared_ptr<ActivationRequestDelegate> _delegate;
};

/// What the system asks of a registered extension.
class SystemExtension
{
public:
    virtual ~SystemExtension() = default;

    virtual void activationRequested(std::shared_ptr<ActivationRequest> request) = 0;
    /// A client connects to the extension's service: the object that receives
    /// its requests, or null to refuse the link.
    virtual std::shared_ptr<WispExtensionProtocol> acceptConnection(std::shared_ptr<XpcPeer> peer) = 0;
};

class SystemExtensionManager
{
public:
    static SystemExtensionManager &shared();

    /// Registers the extension under the identifier, replacing an earlier one.
    /// The registry does not keep the extension alive.
    void registerExtension(const QString &identifier, std::weak_ptr<SystemExtension> extension);
    /// Removes the entry if it still names this extension.
    void unregisterExtension(const QString &identifier, const SystemExtension *extension);

    void submitActivationRequest(const QString &identifier, std::shared_ptr<ActivationRequestDelegate> delegate);
    /// The extension serving the Mach service of that name, or null.
    std::shared_ptr<SystemExtension> lookUpService(const QString &machServiceName) const;

    /// The queue on which the system delivers its answers.
    DispatchQueue &queue();

private:
    SystemExtensionManager();
    ~SystemExtensionManager();

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace NMB::Platform
