#include "store/store.h"

#include "orso/format.h"
#include "orso/log.h"

namespace vantra::store {

orso::Error ErrSectionExists(const std::string& key) {
    return orso::Error("section already exists: " + key);
}

namespace detail {

void startWatcher(const std::string& key, runtime::WorkQueue& queue, std::function<void()> call) {
    // Without a thread the watcher misses this change; say so rather than drop it silently.
    if (auto err = queue.Post(std::move(call))) {
        orso::logf("store: watcher of %s not started: %v", key, err);
    }
}

}  // namespace detail

orso::Error Store::add(const std::string& key, std::shared_ptr<detail::anySection> sec) {
    std::lock_guard<std::mutex> lock(mu_);
    if (sections_.contains(key)) return ErrSectionExists(key);
    sections_.emplace(key, std::move(sec));
    return {};
}

std::shared_ptr<Store> NewStore() {
    return std::make_shared<Store>();
}

}  // namespace vantra::store
