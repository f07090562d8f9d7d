#include "net/wglink.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "net/wgctl_uapi.h"
#include "orso/format.h"
#include "orso/process.h"

namespace vantra::net {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 5s;
constexpr auto kExitTimeout = 2s;
constexpr auto kPoll = 10ms;

// The implementations this process started, by link name, and the receiver of their pidfds.
// The lock also keeps two starts for one name from racing each other, and a pid in the map from
// being reaped (and reused) while a pidfd is opened for it.
std::mutex children_mu;
std::map<std::string, pid_t, std::less<>> children;
std::function<void(const std::string&, int)> watcher;

// Called with children_mu held.
void handToWatcher(const std::string& name, pid_t pid) {
    if (!watcher) return;
    // No libc wrapper on every target; the kernel makes the descriptor close-on-exec.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) watcher(name, fd);
}

bool socketAnswers(std::string_view name) {
    return UapiClient().GetDevice(name).ok();
}

// Waits up to `timeout` for the child to end; true once it has been reaped.
bool reapWithin(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Ends a child that its link's deletion has not ended already: SIGTERM, then SIGKILL.
void endChild(pid_t pid) {
    if (reapWithin(pid, kExitTimeout)) return;
    kill(pid, SIGTERM);
    if (reapWithin(pid, kExitTimeout)) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Called with children_mu held.
void forgetChild(std::string_view name) {
    auto it = children.find(name);
    if (it == children.end()) return;
    endChild(it->second);
    children.erase(it);
}

orso::Error startUserspace(const std::string& program, std::string_view name) {
    std::lock_guard lock(children_mu);
    if (socketAnswers(name)) return orso::Error::from_errno(EEXIST);
    forgetChild(name);  // one that died on its own leaves its status behind

    std::string ifname(name);
    pid_t pid = 0;
    // It runs for as long as the link exists, holding only what it opens itself.
    if (int err = orso::start_program({program, "-f", ifname}, pid))
        return orso::errorf("start %s: %w", program, orso::Error::from_errno(err));

    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        if (socketAnswers(name)) break;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? orso::errorf("%s for %s exited with status %d", program,
                                                    name, WEXITSTATUS(status))
                                     : orso::errorf("%s for %s ended by signal %d", program, name,
                                                    WTERMSIG(status));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            endChild(pid);
            return orso::errorf("%s for %s: control socket did not answer within %v", program, name,
                                std::chrono::duration_cast<std::chrono::seconds>(kStartTimeout));
        }
        std::this_thread::sleep_for(kPoll);
    }
    children[ifname] = pid;
    handToWatcher(ifname, pid);
    return {};
}

}  // namespace

orso::Error AddWireGuardLink(std::string_view name) {
    orso::Error err = LinkAddWireGuard(name);
    const char* program = std::getenv("VANTRA_WG_USERSPACE");
    if (!err.is_errno(EOPNOTSUPP) || !program || !*program) return err;
    return startUserspace(program, name);
}

orso::Error DeleteLink(const Link& link) {
    orso::Error err = LinkDel(link);
    std::lock_guard lock(children_mu);
    forgetChild(link.name);
    return err;
}

void WatchUserspace(std::function<void(const std::string& name, int pidfd)> fn) {
    std::lock_guard lock(children_mu);
    watcher = std::move(fn);
    for (const auto& [name, pid] : children) handToWatcher(name, pid);
}

}  // namespace vantra::net
