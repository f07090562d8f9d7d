#include "runtime/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "orso/format.h"
#include "runtime/task.h"

namespace vantra::runtime {

namespace {

struct Subscription {
    std::vector<int> signals;
    Chan<int> ch;
};

struct Registry {
    std::mutex mu;
    bool relaying = false;
    std::set<int> installed;
    std::vector<Subscription> subs;
};

// Lives until the process ends: a signal may arrive while static objects are destroyed.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// A signal handler may only do async-signal-safe things: it hands the number to the relay task
// through a pipe.
std::atomic<int> g_pipe_write{-1};

void onSignal(int sig) {
    int saved = errno;
    auto byte = static_cast<unsigned char>(sig);
    ssize_t n = write(g_pipe_write.load(std::memory_order_relaxed), &byte, 1);
    (void)n;  // a full pipe already holds plenty of pending signals
    errno = saved;
}

void relay(int fd) {
    NameThisThread("signals");
    unsigned char byte;
    for (;;) {
        ssize_t n = read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        for (auto& sub : r.subs) {
            if (std::find(sub.signals.begin(), sub.signals.end(), byte) != sub.signals.end()) {
                sub.ch.TrySend(byte);
            }
        }
    }
}

orso::Error startRelay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return orso::errorf("signal pipe: %w", orso::Error::from_errno(errno));
    fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler must never block
    if (orso::Error err = Go([fd = fds[0]] { relay(fd); })) {
        close(fds[0]);
        close(fds[1]);
        return err;
    }
    g_pipe_write.store(fds[1]);
    return {};
}

}  // namespace

orso::Error NotifySignals(const Chan<int>& ch, std::initializer_list<int> signals) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.relaying) {
        if (orso::Error err = startRelay()) return err;
        r.relaying = true;
    }
    for (int sig : signals) {
        if (r.installed.count(sig) != 0) continue;
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sa.sa_flags = SA_RESTART;  // other tasks' system calls go on undisturbed
        sigemptyset(&sa.sa_mask);
        if (sigaction(sig, &sa, nullptr) != 0) {
            return orso::errorf("signal %d: %w", sig, orso::Error::from_errno(errno));
        }
        r.installed.insert(sig);
    }
    r.subs.push_back({std::vector<int>(signals), ch});
    return {};
}

}  // namespace vantra::runtime
