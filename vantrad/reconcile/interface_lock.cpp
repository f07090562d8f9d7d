#include "interface_lock.h"

#include <map>
#include <memory>

namespace vantra::reconcile {

namespace {

std::mutex& lockOf(const std::string& key) {
    static std::mutex registryMu;
    // Locks are never removed: there are few interface keys, and a removed lock could still be
    // held or awaited.
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> lock(registryMu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

std::unique_lock<std::mutex> LockInterface(const std::string& key) {
    return std::unique_lock<std::mutex>(lockOf(key));
}

bool InterfaceBusy(const std::string& key) {
    std::unique_lock<std::mutex> probe(lockOf(key), std::try_to_lock);
    return !probe.owns_lock();
}

}  // namespace vantra::reconcile
