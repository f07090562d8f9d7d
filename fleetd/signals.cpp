#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdint>

#include "orsolog.h"

namespace fleetd {
namespace {

// Self-pipe: the handler writes one byte, which stays unread so that every later sleep ends too.
int pipe_fds[2] = {-1, -1};

void on_signal(int) {
    int saved = errno;
    if (pipe_fds[1] >= 0) (void)!write(pipe_fds[1], "s", 1);
    errno = saved;
}

}  // namespace

void install_signal_handlers() {
    if (pipe_fds[0] < 0 && pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_error("Failed to create the signal pipe");
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    log_debug("Settng up Signal Hndlers");
}

bool sleep_unless_signalled(std::chrono::milliseconds span) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + span;
    pollfd p{pipe_fds[0], POLLIN, 0};
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        int n = poll(&p, pipe_fds[0] >= 0 ? 1 : 0, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n > 0) return true;
        if (n == 0 && left.count() <= 0) return false;
        // EINTR is the signal itself: its byte is seen at the next turn.
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace fleetd
