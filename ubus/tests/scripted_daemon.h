// A stand-in bus daemon on a temporary unix socket that plays a scripted conversation with one
// client, for the protocol situations the real daemon does not produce on demand.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

// The daemon's end of the one accepted connection. receive splits incoming bytes into
// newline-terminated JSON messages, and send and reply write messages back in the same line
// format.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(int fd) : fd_(fd) {}

    // The next message from the client; null when it closed the connection or stayed silent
    // for five seconds.
    nlohmann::ordered_json receive() {
        for (;;) {
            // Buffered lines come out before any read, since one recv may bring several messages.
            if (size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return nlohmann::ordered_json::parse(line);
            }
            pollfd pfd{fd_, POLLIN, 0};
            // A poll timeout or error ends the wait with null.
            if (poll(&pfd, 1, 5000) <= 0) return nullptr;
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            // 0 means the client closed the connection.
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void send_line(const std::string& line) {
        std::string text = line + '\n';
        // The whole line must go out in one send, else the test fails; MSG_NOSIGNAL keeps a closed
        // client from raising SIGPIPE.
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    void send(const nlohmann::ordered_json& message) { send_line(message.dump()); }

    // The daemon's answer to a request of the client.
    void reply(const nlohmann::ordered_json& request, int status,
               const nlohmann::ordered_json& data = nullptr) {
        // Echoes the request's seq so that the client matches this reply to its waiting request.
        nlohmann::ordered_json answer = {
            {"op", "reply"}, {"seq", request["seq"]}, {"status", status}};
        // The default null leaves data out, which the client reads as a reply with no data.
        if (!data.is_null()) answer["data"] = data;
        send(answer);
    }

  private:
    int fd_;
    std::string buffer_;
};

// Listens on a fresh socket in a temporary directory and, on its own thread, accepts a single
// client and runs the script with it. The destructor joins that thread, so it waits for the script
// to finish.
class ScriptedDaemon {
  public:
    // bind and listen complete before the constructor returns, so a client can connect as soon as
    // it has path().
    explicit ScriptedDaemon(std::function<void(ScriptedPeer&)> script) {
        char dir_template[] = "/tmp/ubus-scripted-XXXXXX";
        dir_ = mkdtemp(dir_template);
        path_ = dir_ + "/ubus.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listen_fd_, 4), 0);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd pfd{listen_fd_, POLLIN, 0};
            // If no client connects within five seconds, the test fails and the script never runs.
            if (poll(&pfd, 1, 5000) != 1) {
                ADD_FAILURE() << "no client connected";
                return;
            }
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            ScriptedPeer peer(fd);
            script(peer);
            // Closing after the script returns lets the client see the connection end.
            close(fd);
        });
    }

    // The join comes first, so the listening socket and directory outlive the server thread.
    ~ScriptedDaemon() {
        thread_.join();
        close(listen_fd_);
        std::filesystem::remove_all(dir_);
    }

    ScriptedDaemon(const ScriptedDaemon&) = delete;
    ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
    int listen_fd_;
    std::thread thread_;
};
