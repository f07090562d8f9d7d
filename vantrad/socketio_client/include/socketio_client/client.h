// Socket.IO client (Engine.IO 4 / Socket.IO 5 over WebSocket, ws or wss) for one namespace, "/",
// that connects, authenticates and reconnects by itself between Start and Stop, like the
// JavaScript client's Manager and Socket together.
//
// Events raised through On(), with their argument:
//   "connect"            connected to the namespace; no argument (Id() gives the session id)
//   "connect_error"      an attempt failed (transport failure, timeout, or the server refused the
//                        namespace connect); the error or the server's message as a string
//   "disconnect"         a connected namespace was lost; the reason as a string: "io server
//                        disconnect", "io client disconnect", "transport close", "transport error",
//                        "ping timeout" or "parse error"
//   "error"              a transport failure; its text
//   "ping"               the server pinged (and was answered); no argument
//   "reconnect_attempt"  a reconnection attempt begins; the attempt number (1, 2, ...)
//   "reconnect"          a reconnection attempt connected to the namespace; its attempt number
//   "reconnect_error"    a reconnection attempt failed in the transport; the error text
//   "reconnect_failed"   never raised: attempts are not limited
//   any other name       an event from the server; its first argument (further ones are dropped),
//                        no argument when it carried none
// After every failure or loss the next attempt follows the back-off delay (first delay doubling
// per attempt up to the largest delay, randomised), also after a server-side disconnect or a
// refused connect; a successful namespace connect starts the back-off afresh.
//
// Threads: the client runs its own I/O thread, and every handler is called on it, in the order
// of subscription. Handlers must not throw.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "socketio_client/packet.h"
#include "socketio_client/url.h"

namespace vantra::socketio_client {

using Handler = std::function<void(const std::optional<Json>& arg)>;

struct Options {
    Url url;
    // Engine path on the server; a trailing "/" is added when missing.
    std::string path = "/socket.io-vantra-control";
    // Payload of the namespace connect (sent as is; null sends none).
    Json auth;
    std::chrono::milliseconds reconnection_delay{1000};
    std::chrono::milliseconds reconnection_delay_max{5000};
    double randomization_factor = 0.5;
    // Limit for one attempt, from the start of the connection to the namespace's answer.
    std::chrono::milliseconds timeout{10000};
    // Receives diagnostic lines (refused binary events, undecodable packets); may be empty.
    std::function<void(const std::string& line)> log;
};

class SocketIOClient {
  public:
    explicit SocketIOClient(Options options);
    // Stops the client. Must not run on the client's own thread (that is, inside a handler).
    ~SocketIOClient();
    SocketIOClient(const SocketIOClient&) = delete;
    SocketIOClient& operator=(const SocketIOClient&) = delete;

    // Subscribes `handler` to event `name`. Only before Start: the handler lists are not locked.
    void On(const std::string& name, Handler handler);
    // Starts the I/O thread and the first connection attempt; returns at once. Once only.
    void Start();
    // Ends reconnection, disconnects ("io client disconnect" when connected), closes the
    // connection and joins the I/O thread (a name lookup under way is waited for). Safe from any
    // thread. Inside a handler it cannot wait for its own thread: it then only arranges all this
    // and returns, and the destructor joins.
    void Stop();
    // Sends event `name` with `payload` as its one argument, without acknowledgement. Returns
    // false, sending nothing, while the namespace is not connected; true when the event was handed
    // to the connection (it is lost if that connection fails before it is written).
    bool Emit(const std::string& name, const Json& payload);
    // Session id the server assigned to the namespace connection, "" when not connected.
    std::string Id() const;
    bool Connected() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantra::socketio_client
