#include "transport/manager/registry.h"

#include <mutex>

namespace vantra::transport::manager {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<std::shared_ptr<const Provider>> providers;
};

// Never destroyed: rebuilds may run on watcher tasks while statics are torn down.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void RegisterProvider(std::shared_ptr<const Provider> p) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.providers.push_back(std::move(p));
}

std::vector<std::shared_ptr<const Provider>> listProviders() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.providers;
}

}  // namespace vantra::transport::manager
