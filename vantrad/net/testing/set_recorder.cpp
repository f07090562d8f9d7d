/*
 * The constructor renames the device's control socket to path.real and listens at the original
 * path. A server thread accepts one client at a time and relays one request to the real socket and
 * one answer back, recording each request that starts with "set=". The destructor stops the thread
 * and renames the socket back.
 */
#include "net/testing/set_recorder.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "net/wgctl_uapi.h"

namespace vantra::net::testing {

namespace {

sockaddr_un unixAddr(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, so the zero-filled last byte still ends
    // the string.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

int listenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = unixAddr(path);
    // A failed socket() already yields -1; a failed bind or listen closes the socket and also
    // yields -1.
    if (fd >= 0 &&
        (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// One message: everything up to and including its closing empty line.
bool relay(int from, int to, std::string& message) {
    char buf[65536];
    // Reads until the collected text ends with an empty line; a peer that closes or errors first
    // yields false.
    while (!message.ends_with("\n\n")) {
        ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0) return false;
        message.append(buf, static_cast<size_t>(n));
    }
    return send(to, message.data(), message.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(message.size());
}

}  // namespace

SetRecorder::SetRecorder(const std::string& name)
    : path_(UapiSocketPath(name)), real_(path_ + ".real") {
    // When the rename fails, srv_ stays -1, so ok() is false and no thread starts.
    if (std::rename(path_.c_str(), real_.c_str()) != 0) return;
    srv_ = listenAt(path_);
    if (srv_ >= 0) server_ = std::thread([this] { serve(); });
}

// The device's own socket goes back to its place.
SetRecorder::~SetRecorder() {
    if (srv_ >= 0) {
        // Shutting down the listening socket makes the thread's blocked accept fail, which ends
        // serve's loop, so join can return.
        shutdown(srv_, SHUT_RDWR);
        server_.join();
        close(srv_);
    }
    std::rename(real_.c_str(), path_.c_str());
}

std::vector<std::string> SetRecorder::Sets() {
    std::lock_guard lock(mu_);
    return sets_;
}

void SetRecorder::serve() {
    // Serves one connection at a time and relays a single request and answer on each.
    for (int c; (c = accept(srv_, nullptr, nullptr)) >= 0;) {
        int up = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = unixAddr(real_);
        std::string request, answer;
        if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            relay(c, up, request)) {
            // Kept before the answer goes back, so that a caller who has its answer sees it.
            if (request.starts_with("set=")) {
                std::lock_guard lock(mu_);
                sets_.push_back(request);
            }
            // Whether the answer gets through does not matter; both sockets are closed either way.
            relay(up, c, answer);
        }
        close(up);
        close(c);
    }
}

}  // namespace vantra::net::testing
