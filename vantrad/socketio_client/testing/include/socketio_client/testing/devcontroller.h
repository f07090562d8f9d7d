// Test support: the dev controller's Socket.IO server (devcontroller/controller.js) as a
// child process on loopback, its control API, and a throwaway certificate authority for wss.
// Failures to set these up throw std::runtime_error (a test failure under GoogleTest).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "socketio_client/packet.h"

namespace vantra::socketio_client::testing {

// A CA and a server certificate for `dns_names` and `ips`, made with the openssl command in a
// fresh temporary directory that is removed again.
class TestCa {
  public:
    TestCa(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string certFile() const { return dir_ + "/server.pem"; }
    std::string keyFile() const { return dir_ + "/server.key"; }

  private:
    std::string dir_;
};

// A node program started for a test, ended with it (SIGTERM, SIGKILL after a few seconds, and
// SIGKILL when the test process dies). The constructor waits for its first output line.
class NodeProgram {
  public:
    explicit NodeProgram(std::vector<std::string> args);
    ~NodeProgram();
    NodeProgram(const NodeProgram&) = delete;
    NodeProgram& operator=(const NodeProgram&) = delete;

    const std::string& readyLine() const { return ready_line_; }

  private:
    void Terminate();

    int pid_ = -1;
    int stdout_fd_ = -1;
    std::string ready_line_;
};

struct DevControllerOptions {
    int sio_version = 4;
    const TestCa* tls = nullptr;  // serve wss with its server certificate
    int ping_interval_ms = 25000;
    int ping_timeout_ms = 20000;
    std::vector<std::pair<std::string, std::string>> allowed;  // tenant, MAC; empty: any
};

struct HttpReply {
    int status = 0;
    Json body;
};

class DevController {
  public:
    explicit DevController(const DevControllerOptions& options);

    int sioPort() const { return sio_port_; }
    // "ws://HOST:PORT" or "wss://HOST:PORT".
    std::string url(const std::string& host = "127.0.0.1") const;

    // A request to the control API; `body` is sent as JSON unless it is discarded.
    HttpReply Call(const std::string& method, const std::string& path,
                   const Json& body = Json(Json::value_t::discarded)) const;
    // Log entries after sequence number `since`.
    Json LogSince(long since = 0) const;

  private:
    NodeProgram program_;
    bool tls_ = false;
    int sio_port_ = 0;
    int control_port_ = 0;
};

// A plain WebSocket server that sends the Engine.IO frame `open` to each connection, and the
// frames `after_connect` once the client has sent its namespace connect.
class ScriptedServer {
  public:
    ScriptedServer(const std::string& open, const std::vector<std::string>& after_connect);
    // "ws://127.0.0.1:PORT".
    std::string url() const { return url_; }

  private:
    NodeProgram program_;
    std::string url_;
};

}  // namespace vantra::socketio_client::testing
