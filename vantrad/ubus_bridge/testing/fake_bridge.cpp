/*
 * A fake bridge for tests: it listens on a unix socket in a fresh temporary directory and answers
 * one connection per serve() on a background thread. The thread reads the request line, publishes
 * it through a promise for request(), then hands the connection to the test's answer and closes
 * it. reply and silence are the two answers available.
 */
#include "ubus_bridge/testing/fake_bridge.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vantra::ubus_bridge::testing {

FakeBridge::FakeBridge() {
    char tmpl[] = "/tmp/bridge-test-XXXXXX";
    // mkdtemp gives each fake its own directory, so concurrent tests never share a socket path.
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/bridge.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most size - 1 bytes are copied, so sun_path stays null-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
        throw std::runtime_error("cannot listen on " + path_);
    }
}

FakeBridge::~FakeBridge() {
    // The server thread uses fd_ and request_, so it is joined before the socket is closed and the
    // directory removed.
    if (server_.joinable()) server_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
}

void FakeBridge::serve(std::function<void(int)> answer) {
    if (server_.joinable()) server_.join();
    // A fresh promise makes request() wait for this connection's line rather than an earlier one.
    request_ = std::promise<std::string>();
    server_ = std::thread([this, answer = std::move(answer)] {
        int conn = ::accept(fd_, nullptr, nullptr);
        std::string line;
        char c;
        // The request is read one byte at a time so nothing past the newline is consumed.
        while (::recv(conn, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') break;
        }
        // The line is published before answer runs, so request() returns even while silence keeps
        // the connection open.
        request_.set_value(line);
        answer(conn);
        ::close(conn);
    });
}

std::string FakeBridge::request() {
    // A promise allows get_future only once, so request() may be called once per serve().
    return request_.get_future().get();
}

std::function<void(int)> reply(std::string text) {
    return [text](int fd) {
        std::string_view rest = text;
        while (!rest.empty()) {
            // MSG_NOSIGNAL makes a peer that has closed give an error instead of SIGPIPE. The loop
            // resends whatever a partial send left.
            ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<size_t>(n));
        }
    };
}

void silence(int fd) {
    char c;
    // recv returns 0 when the client closes and a negative value on error, either of which ends
    // the wait.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
}

}  // namespace vantra::ubus_bridge::testing
