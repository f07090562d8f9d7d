#include "tunnels.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "orso/process.h"
#include "orsolog.h"

namespace fleetd {
namespace {

constexpr size_t kMaxTunnels = 100;

struct Tunnel {
    std::string request_id;
    pid_t pid;
    bool ended = false;    // reaped: the pid may belong to another process by now
    bool closing = false;  // killed; the closer waits for it and removes the entry
};

std::mutex table_mutex;
std::vector<Tunnel> table;  // packed, in the order of starting
bool stopping = false;

// Tunnels whose ssh ended by itself are reaped here, whenever the table is touched. Only these
// pids are waited for: run_command's pclose still gets its own child's status.
void reap_ended_locked() {
    for (Tunnel& tunnel : table) {
        if (tunnel.ended || tunnel.closing) continue;
        pid_t got = waitpid(tunnel.pid, nullptr, WNOHANG);
        if (got == tunnel.pid || (got < 0 && errno == ECHILD)) tunnel.ended = true;
    }
}

void wait_for_end(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void send_kill(pid_t pid) {
    if (kill(pid, SIGKILL) != 0) {
        log_error("Failed to kill PID %d: %s", static_cast<int>(pid), std::strerror(errno));
        return;
    }
    log_debug("Sent SIGKILL to PID: %d\n", static_cast<int>(pid));
}

void remove_tunnel_by_index(int index) {
    if (index < 0 || static_cast<size_t>(index) >= table.size()) {
        log_error("remove_tunnel_by_index: Invalid index %d\n", index);
        return;
    }
    log_error("Removing tunnel at index: %d\n", index);
    table.erase(table.begin() + index);
    if (static_cast<size_t>(index) < table.size())
        log_debug("Shifted tunnels down from index %d\n", index);
    log_debug("Tunnel count now: %d\n", static_cast<int>(table.size()));
}

}  // namespace

void start_tunnel(const std::string& request_id, const std::vector<std::string>& argv) {
    // Started under the lock so that stop_all_tunnels cannot miss a tunnel being started.
    std::lock_guard lock(table_mutex);
    reap_ended_locked();
    if (stopping) return;
    if (table.size() >= kMaxTunnels) {
        log_fatal("Maximum number of tunnels reached.\n");
        return;
    }
    pid_t pid = 0;
    if (int err = orso::start_program(argv, pid); err != 0) {
        log_error("Failed to fork.\n");
        log_debug("ssh could not be started: %s", std::strerror(err));
        return;
    }
    table.push_back(Tunnel{.request_id = request_id, .pid = pid});
}

void close_tunnel(const std::string& request_id) {
    log_debug("Attempting to kill tunnel with request_id: %s\n", request_id.c_str());
    std::unique_lock lock(table_mutex);
    reap_ended_locked();
    auto found = std::find_if(table.begin(), table.end(), [&](const Tunnel& t) {
        return !t.closing && t.request_id == request_id;
    });
    if (found == table.end()) {
        log_error("No tunnel found with request_id: %s\n", request_id.c_str());
        return;
    }
    const pid_t pid = found->pid;
    const bool ended = found->ended;
    log_debug("Found tunnel with request_id: %s at index: %d. PID: %d\n", request_id.c_str(),
              static_cast<int>(found - table.begin()), static_cast<int>(pid));
    found->closing = true;
    if (!ended) send_kill(pid);
    lock.unlock();
    if (!ended) wait_for_end(pid);
    log_debug("Process with PID: %d has terminated\n", static_cast<int>(pid));
    lock.lock();
    // Other entries may have moved meanwhile: the index is looked up again.
    auto entry = std::find_if(table.begin(), table.end(),
                              [&](const Tunnel& t) { return t.closing && t.pid == pid; });
    remove_tunnel_by_index(entry == table.end() ? -1 : static_cast<int>(entry - table.begin()));
}

void stop_all_tunnels() {
    std::vector<pid_t> killed;
    {
        std::lock_guard lock(table_mutex);
        stopping = true;
        reap_ended_locked();
        for (Tunnel& tunnel : table) {
            if (tunnel.ended || tunnel.closing) continue;
            tunnel.closing = true;
            send_kill(tunnel.pid);
            killed.push_back(tunnel.pid);
        }
    }
    for (pid_t pid : killed) wait_for_end(pid);
}

}  // namespace fleetd
