/*
 * Runs one event-loop thread per network namespace, shared by every interface opened in it and
 * found through a registry keyed by the namespace's inode. Interfaces join and leave through add
 * and remove, which bump changes_ and wake the thread. Each round, run copies the interface list
 * under mu_ and asks each interface's prepare for its descriptor and its next wake time. It then
 * waits in ppoll without the lock and, when the round is still current, hands pending sessions
 * over on a wake-up and lets every interface serve.
 */
#include "loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "iface.h"
#include "runtime/task.h"

namespace vantra::bfd {

namespace {

// The running loops by the inode of their network namespace. Never destroyed: a loop may still
// end while static destructors run.
struct loopRegistry {
    std::mutex mu;
    // Weak, so the registry never keeps a loop alive; expired entries are pruned on the next
    // lookup.
    std::map<ino_t, std::weak_ptr<bfdLoop>> loops;
};

loopRegistry& loops() {
    static auto* r = new loopRegistry;
    return *r;
}

// The namespace of the calling thread (which setns may have moved), not the process's.
ino_t thisNetns() {
    struct stat st {};
    // When stat fails every caller gets key 0, and so shares one loop.
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

}  // namespace

orso::Result<std::shared_ptr<bfdLoop>> bfdLoop::forThisNamespace() {
    loopRegistry& r = loops();
    std::lock_guard lock(r.mu);
    std::erase_if(r.loops, [](const auto& kv) { return kv.second.expired(); });
    // A namespace seen for the first time gets an empty slot, whose lock() fails, so a loop is
    // created below.
    std::weak_ptr<bfdLoop>& slot = r.loops[thisNetns()];
    if (auto running = slot.lock()) return running;
    int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) return orso::errorf("eventfd: %w", orso::Error::from_errno(errno));
    std::shared_ptr<bfdLoop> loop(new bfdLoop(wakeFd));
    slot = loop;
    return loop;
}

bfdLoop::bfdLoop(int wakeFd) : wakeFd_(wakeFd), thread_([this] { run(); }) {}

bfdLoop::~bfdLoop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // Without this wake-up a ppoll with no timeout would never see stopping_.
    wake();
    thread_.join();
    close(wakeFd_);
}

void bfdLoop::add(ifaceBFD* ib) {
    {
        std::lock_guard lock(mu_);
        ifaces_.push_back(ib);
        ++changes_;
    }
    wake();
}

void bfdLoop::remove(ifaceBFD* ib) {
    {
        std::lock_guard lock(mu_);
        std::erase(ifaces_, ib);
        ++changes_;
    }
    wake();
}

void bfdLoop::wake() {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void bfdLoop::run() {
    runtime::NameThisThread("bfd");
    std::vector<pollfd> fds;
    std::vector<ifaceBFD*> served;
    std::unique_lock lock(mu_);
    while (!stopping_) {
        const uint64_t changes = changes_;
        served = ifaces_;
        fds.assign(1, {wakeFd_, POLLIN, 0});
        int64_t now = monoNow();
        int64_t wakeAt = INT64_MAX;
        for (ifaceBFD* ib : served) {
            fds.push_back({-1, POLLIN, 0});
            wakeAt = std::min(wakeAt, ib->prepare(now, fds.back()));
        }
        timespec wait{};
        if (wakeAt != INT64_MAX) {
            // A wake time already past gives a zero wait; INT64_MAX waits until a descriptor
            // fires.
            int64_t ns = std::max<int64_t>(0, wakeAt - now);
            wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        // Released for the wait so that add, remove and the destructor never block behind ppoll.
        lock.unlock();
        int n = ppoll(fds.data(), fds.size(), wakeAt == INT64_MAX ? nullptr : &wait, nullptr);
        int pollErr = errno;
        lock.lock();
        if (n < 0) {
            // Any poll error other than EINTR ends the thread's loop.
            if (pollErr != EINTR) return;
            continue;
        }
        // An interface removed meanwhile may be gone: the list is taken afresh first.
        if (changes != changes_) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
            for (ifaceBFD* ib : served) ib->takePending();
        }
        // fds[0] is the wake descriptor, so interface i's entry is fds[i + 1].
        for (size_t i = 0; i < served.size(); ++i) served[i]->serve(fds[i + 1].revents, batch_);
    }
}

}  // namespace vantra::bfd
