// One WebSocket client connection over TCP or TLS. All of Boost.Beast stays behind this header.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vantra::socketio_client {

struct Url;

class WsConnection {
  public:
    // Called on the io_context's thread; none is called once Close() has been called.
    struct Callbacks {
        // A text frame; binary frames (attachments, which are refused) are dropped.
        std::function<void(std::string frame)> text;
        // The connection failed or ended, once. `clean` when the peer closed it (close frame,
        // end of stream, reset) after the WebSocket handshake.
        std::function<void(const std::string& error, bool clean)> ended;
    };

    virtual ~WsConnection() = default;
    // Queues a text frame; frames queued before the handshake completes are sent after it.
    virtual void Send(std::string frame) = 0;
    // Sends what is queued, then closes with a close frame; gives up waiting after a second.
    virtual void Close() = 0;
};

// Starts connecting to `url` (TLS for a secure one, with the server certificate checked against
// OpenSSL's default trust store and the URL's host) and requests `target`.
std::shared_ptr<WsConnection> OpenWsConnection(boost::asio::io_context& io, const Url& url,
                                               const std::string& target,
                                               WsConnection::Callbacks callbacks);

}  // namespace vantra::socketio_client
