#include "net/interface_lock.h"

#include <map>
#include <memory>

namespace vantra::net {

std::unique_lock<std::mutex> LockInterface(const std::string& key) {
    static std::mutex registryMu;
    // Locks are never removed: there are few interface keys, and a removed lock could still be
    // held or awaited.
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::mutex* mu;
    {
        std::lock_guard<std::mutex> lock(registryMu);
        auto& slot = locks[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        mu = slot.get();
    }
    return std::unique_lock<std::mutex>(*mu);
}

}  // namespace vantra::net
