#include "client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orso/format.h"
#include "specs/json_decode.h"

namespace vantra::ctl {

namespace {

// health.get waits for the BFD registry while an interface restarts; longer than that is a
// daemon that does not answer, and a command line must not hang on it.
constexpr int answerTimeoutSeconds = 10;
// The largest line the server reads; its answers (whole networks) stay within it too.
constexpr size_t maxAnswer = 4194304;

// Closes the descriptor on every way out.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// Sends request and reads the first line of the answer, without its newline.
orso::Result<std::string> answerLine(int fd, const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return orso::errorf("send: %w", orso::Error::from_errno(errno));
        }
        sent += static_cast<size_t>(n);
    }
    std::string line;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return orso::errorf("no answer within %d s", answerTimeoutSeconds);
            }
            return orso::errorf("receive: %w", orso::Error::from_errno(errno));
        }
        if (n == 0) return orso::Error("connection closed without an answer");
        line.append(buf, static_cast<size_t>(n));
        if (auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return line;
        }
        if (line.size() > maxAnswer) return orso::Error("answer longer than 4 MiB");
    }
}

// A member's text; empty when it is missing or not a string.
std::string text(const rpc::Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

orso::Result<Reply> callOnce(const std::string& path, std::string_view method) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return orso::Error("socket path too long");
    std::memcpy(addr.sun_path, path.data(), path.size());

    FdGuard sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return orso::errorf("socket: %w", orso::Error::from_errno(errno));
    timeval timeout{answerTimeoutSeconds, 0};
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return orso::errorf("setsockopt: %w", orso::Error::from_errno(errno));
    }
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return orso::errorf("connect: %w", orso::Error::from_errno(errno));
    }

    rpc::Json request = {{"spec", rpc::ProtocolSpec}, {"id", 1}, {"method", method}};
    auto line = answerLine(sock.fd, request.dump() + "\n");
    if (!line) return line.error();

    auto parsed = specs::json_decode::Parse(*line);
    if (!parsed) return orso::errorf("not an answer: %w", parsed.error());
    rpc::Json& answer = *parsed;
    if (!answer.is_object() || answer.value("id", rpc::Json()) != 1) {
        return orso::Error("not an answer to the request");
    }
    if (auto e = answer.find("error"); e != answer.end()) {
        if (!e->is_object()) return orso::Error("not an answer to the request");
        return Reply{nullptr, rpc::rpcErr{text(*e, "Code"), text(*e, "Message")}};
    }
    auto result = answer.find("result");
    if (result == answer.end()) return orso::Error("not an answer to the request");
    return Reply{std::move(*result), std::nullopt};
}

}  // namespace

orso::Result<Reply> call(const std::string& path, std::string_view method) {
    auto reply = callOnce(path, method);
    if (!reply) return orso::errorf("%s: %w", path, reply.error());
    return reply;
}

}  // namespace vantra::ctl
