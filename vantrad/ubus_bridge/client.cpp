/*
 * Sends one JSON request to the ubus bridge over a unix stream socket and decodes its one-line
 * answer. Call checks object and method and serialises the request as one line. It dials with
 * dialUnix, writes with writeAll, reads with readLine, then hands the text to decodeResponse.
 * Dialing is bounded by the earlier of DialTimeout and the context's deadline. The write and the
 * read share one deadline: the context's if it has one, otherwise ReadTimeout from then. After
 * connecting, the socket is non-blocking and every wait goes through waitReady's poll; each call
 * opens and closes its own socket.
 */
#include "ubus_bridge/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ubus_bridge/response.h"
#include "orso/format.h"
#include "orso/result.h"

namespace vantra::ubus_bridge {

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using Deadline = std::optional<Clock::time_point>;

// The bridge answers one line; the reader takes it in pieces of this size.
constexpr size_t readChunk = 4096;

// Built once and shared by every timeout path.
const orso::Error& timeoutError() {
    static const orso::Error err("i/o timeout");
    return err;
}

// Closes its descriptor on destruction unless release has handed ownership on.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// An absent deadline means no limit, so the other one wins; with both absent there is none.
Deadline earlier(Deadline a, Deadline b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A zero or negative limit means no deadline; for example DialTimeout = 0 dials without a limit.
Deadline after(std::chrono::nanoseconds limit) {
    if (limit <= 0ns) return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

// Waits until fd is ready for events, or fails with "i/o timeout" once the deadline has passed.
orso::Error waitReady(int fd, short events, Deadline deadline) {
    for (;;) {
        // -1 makes poll block until the descriptor is ready.
        int wait = -1;
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left <= 0ns) return timeoutError();
            // Rounds up so poll does not return early with a zero wait and spin. Example: 0.4 ms
            // left becomes 1 ms.
            wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0) return {};
        // A poll timeout (n == 0) or EINTR loops, and the deadline check then returns the timeout
        // error.
        if (n < 0 && errno != EINTR) return orso::Error::from_errno(errno);
    }
}

// Connects to the unix stream socket at path. The kernel waits for room in a full listen queue
// up to the send timeout, which therefore carries the dial limit.
orso::Result<int> dialUnix(const std::string& path, Deadline deadline) {
    auto fail = [&](int code) {
        return orso::Result<int>(
            orso::errorf("dial unix %s: connect: %w", path, orso::Error::from_errno(code)));
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, which the zeroed addr supplies, so the path
    // must be shorter than the array.
    if (path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.data(), path.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    Fd guard(fd);
    if (deadline) {
        // At least 1 µs, because a zero send timeout would mean no timeout at all; a deadline
        // already passed still gives only a short wait.
        auto left = std::max<Clock::duration>(*deadline - Clock::now(), 1us);
        auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // Example: 2.5 s left becomes {2, 500000}.
        timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(errno);
    // From here on every wait goes through poll with the call's deadline.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) return fail(errno);
    // Released so the guard does not close the descriptor handed to the caller.
    return guard.release();
}

orso::Error writeAll(int fd, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        if (deadline && Clock::now() >= *deadline) return timeoutError();
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (errno == EAGAIN) {
            if (auto err = waitReady(fd, POLLOUT, deadline)) return err;
        } else if (errno != EINTR) {
            return orso::Error::from_errno(errno);
        }
    }
    return {};
}

// Reads up to and including the first newline, or to the end of the stream.
orso::Result<std::string> readLine(int fd, Deadline deadline) {
    std::string line;
    char buf[readChunk];
    for (;;) {
        if (deadline && Clock::now() >= *deadline) return timeoutError();
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            // Stops at the first newline in the chunk; any bytes after it are not kept, since one
            // line is expected.
            const char* newline = static_cast<const char*>(std::memchr(buf, '\n', n));
            line.append(buf, newline ? static_cast<size_t>(newline - buf + 1) : n);
            if (newline) return line;
        } else if (n == 0) {
            // End of stream returns what was read, possibly empty and without a newline.
            return line;
        } else if (errno == EAGAIN) {
            if (auto err = waitReady(fd, POLLIN, deadline)) return err;
        } else if (errno != EINTR) {
            return orso::Error::from_errno(errno);
        }
    }
}

}  // namespace

BridgeClient NewClient(std::string path) {
    BridgeClient c;
    // An empty path falls back to DefaultSocketPath.
    c.SocketPath = path.empty() ? std::string(DefaultSocketPath) : std::move(path);
    c.DialTimeout = 3s;
    c.ReadTimeout = 5s;
    return c;
}

std::pair<Response, orso::Error> BridgeClient::Call(const runtime::Context& ctx, std::string_view object,
                                              std::string_view method,
                                              const std::optional<Json>& params,
                                              const Output& out) const {
    if (object.empty()) return {{}, orso::Error("object required")};
    if (method.empty()) return {{}, orso::Error("method required")};

    // The id is always 1, and absent params become an empty object.
    Request req{1, std::string(object), std::string(method), params ? *params : Json::object()};
    std::string line;
    try {
        // dump throws on strings that are not valid UTF-8, which the catch turns into a marshal
        // error.
        line = Json{{"id", req.Id},
                    {"object", req.Object},
                    {"method", req.Method},
                    {"params", req.Params}}
                   .dump();
    } catch (const nlohmann::json::exception& e) {
        return {{}, orso::errorf("marshal request: %w", orso::Error(e.what()))};
    }
    line += '\n';

    // The fallback is repeated for clients not made by NewClient.
    const std::string path = SocketPath.empty() ? std::string(DefaultSocketPath) : SocketPath;
    // A context already cancelled or expired fails before any dial.
    if (auto err = ctx.Err()) return {{}, orso::errorf("dial ubus socket: %w", err)};
    auto fd = dialUnix(path, earlier(after(DialTimeout), ctx.Deadline()));
    if (!fd) return {{}, orso::errorf("dial ubus socket: %w", fd.error())};
    std::string body;
    {
        // conn closes the socket on every path out of this block.
        Fd conn(*fd);
        // A context deadline replaces ReadTimeout even when it is longer.
        Deadline deadline = ctx.Deadline() ? ctx.Deadline() : after(ReadTimeout);
        if (auto err = writeAll(conn.get(), line, deadline)) {
            return {{}, orso::errorf("write request: %w", err)};
        }
        auto read = readLine(conn.get(), deadline);
        if (!read) return {{}, orso::errorf("read response: %w", read.error())};
        body = *std::move(read);
    }
    // Decoding happens after the socket has been closed.
    return decodeResponse(body, out);
}

}  // namespace vantra::ubus_bridge
