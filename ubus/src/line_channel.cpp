/*
 * Connects to a unix stream socket and exchanges newline-terminated text lines over it. open
 * builds the address, connects, and hands the descriptor to a LineChannel, which owns it and
 * closes it on destruction. A move hands that ownership over by leaving -1 in the source. send
 * appends the line end and loops until every byte is written. receive returns whole lines from
 * buffer_ before it waits, and reads more bytes only when no complete line is buffered, so several
 * lines read by one recv come out one call at a time.
 */
#include "line_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace orso::ubus {

std::optional<LineChannel> LineChannel::open(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path, so a path whose length equals sizeof
    // sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    // The + 1 copies the NUL as well.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return std::nullopt;
    }
    return LineChannel(fd);
}

LineChannel::LineChannel(LineChannel&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    // -1 marks the moved-from channel, so its destructor does not close the descriptor now owned
    // here.
    other.fd_ = -1;
}

LineChannel::~LineChannel() {
    if (fd_ >= 0) close(fd_);
}

bool LineChannel::send(const std::string& text) {
    std::string line = text + '\n';
    for (size_t done = 0; done < line.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; a short write
        // advances done, and the loop sends the rest.
        ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written, or any error other than an interruption, counts as the peer gone.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

LineChannel::Event LineChannel::receive(std::string& line,
                                        std::optional<Clock::time_point> deadline, int wake_fd) {
    for (;;) {
        if (size_t end = buffer_.find('\n'); end != std::string::npos) {
            line.assign(buffer_, 0, end);
            buffer_.erase(0, end + 1);
            return Event::line;
        }
        int wait_ms = -1;
        if (deadline) {
            // ceil rounds up, so 0.4 ms left waits 1 ms instead of 0. A deadline already passed
            // gives zero or less and reports timeout.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Event::timeout;
            // poll takes an int, so a far deadline is clamped to INT_MAX milliseconds.
            wait_ms =
                static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // Only the socket is polled when no wake_fd is given.
        int ready = poll(fds, wake_fd >= 0 ? 2 : 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Event::closed;
        // The wakeup is checked before the socket, so woken wins even when data also arrived;
        // wake_fd itself is not read.
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Event::woken;
        // After a poll timeout revents is 0, and the next pass recomputes the time left and
        // reports timeout; POLLHUP or POLLERR set revents and lead to recv.
        if (fds[0].revents == 0) continue;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream or a read error ends the channel; bytes of an unfinished line stay in
        // buffer_ and are never returned.
        if (n <= 0) return Event::closed;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace orso::ubus
