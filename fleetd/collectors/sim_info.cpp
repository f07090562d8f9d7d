// The "sim_info" message: what the SIM status service answers about each SIM slot of the model.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent.h"
#include "collectors/collectors.h"
#include "file_utils.h"
#include "libmodel.h"
#include "orsolog.h"

namespace fleetd {
namespace {

// The queries of each slot, in the order the message holds them.
constexpr const char* kQueries[] = {"state", "imei", "imsi", "provider", "band", "rsrq",
                                    "sinr",  "rsrp", "rssi", "roaming",  "iccid"};

// The service answers with one text of at most this many bytes.
constexpr size_t kAnswerMax = 1023;

// A service that accepted but never answers must not hold the worker thread for ever.
constexpr time_t kIoTimeoutSeconds = 5;

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

bool connect_to(int fd, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int status;
    do {
        status = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (status != 0 && errno == EINTR);
    return status == 0;
}

bool send_all(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL: a service that went away must not end the agent with SIGPIPE.
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// One request on a connection of its own: the answer without its line ends, or none. A service
// that closes the connection without answering (it does for a query or slot it does not know)
// gives none without a log line; the other failures are logged.
std::optional<std::string> query(const std::string& socket_path, const std::string& request) {
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) {
        log_error("Failed to create socket");
        return std::nullopt;
    }
    const timeval timeout{kIoTimeoutSeconds, 0};
    setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (!connect_to(socket.fd(), socket_path)) {
        log_error("Failed to connect to socket: %s", socket_path.c_str());
        return std::nullopt;
    }
    if (!send_all(socket.fd(), request)) {
        log_error("Failed to write command to socket: %s", request.c_str());
        return std::nullopt;
    }
    char buffer[kAnswerMax];
    ssize_t n;
    do {
        n = read(socket.fd(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        log_error("Failed to read answer from socket: %s (%s)", request.c_str(),
                  std::strerror(errno));
        return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    // The answer is a text: it ends at its first NUL, if any.
    std::string answer(buffer, strnlen(buffer, static_cast<size_t>(n)));
    strip_line_end(answer);
    return answer;
}

}  // namespace

bool collect_sim_info(Json& message, const Sources& sources) {
    Json& slots = message["sim_info"] = Json::object();
    const char* model = agent_model();
    const int count = get_sim_count_for_model(model);
    if (count < 0) {
        log_error("Model not supported: %s", model ? model : "(null)");
        return true;
    }
    const std::string socket_path = sources.path("/tmp/simd_socket");
    for (int slot = 1; slot <= count; ++slot) {
        Json& sim = slots["SIM" + std::to_string(slot)] = Json::object();
        for (const char* name : kQueries) {
            std::string request = std::string(name) + " -s sim" + std::to_string(slot);
            if (std::optional<std::string> answer = query(socket_path, request))
                sim[name] = std::move(*answer);
        }
    }
    return true;
}

}  // namespace fleetd
