#pragma once

// A request to stop, raised on one thread and read by work on another.

#include <atomic>
#include <memory>

namespace LNT {

/// A flag that the owner of some background work raises to ask that work to
/// stop. Copies share one flag, so the work keeps its copy after its owner is
/// gone; raising it is permanent.
class CancelFlag
{
public:
    CancelFlag()
        : _raised(std::make_shared<std::atomic<bool>>(false))
    {
    }

    void raise() const { _raised->store(true, std::memory_order_release); }
    bool isRaised() const { return _raised->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> _raised;
};

} // namespace LNT
