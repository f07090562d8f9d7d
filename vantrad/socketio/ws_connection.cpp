// The only translation unit that instantiates Boost.Beast: one session template, for TCP and TLS.
#include "socketio/ws_connection.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <type_traits>

#include "socketio/url.h"

namespace vantra::socketio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// How long Close waits for the closing handshake before Abort drops the socket.
constexpr auto kCloseWait = std::chrono::seconds(1);

bool IsIpAddress(const std::string& host) {
    // Sized for an IPv6 address, the larger of the two, so either parse fits.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The ways a peer ends a connection, as opposed to a failure of it.
bool IsPeerClose(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;
}

// One WebSocket client for both plain and TLS streams. Each async handler holds shared_from_this,
// so the session lives while any operation is pending. Control runs from resolve to connect,
// through TLS for secure streams, to the WebSocket handshake and then an endless read loop.
template <class Stream>
class Session final : public WsConnection, public std::enable_shared_from_this<Session<Stream>> {
    // Chooses at compile time whether OnConnected runs the TLS steps.
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  public:
    // stream_args build the stream: io for plain, io and the TLS context for TLS; tls_ is declared
    // before ws_, so it is built first and destroyed last.
    template <class... StreamArgs>
    Session(asio::io_context& io, std::unique_ptr<asio::ssl::context> tls, const Url& url,
            std::string target, Callbacks callbacks, StreamArgs&&... stream_args)
        : tls_(std::move(tls)),
          ws_(std::forward<StreamArgs>(stream_args)...),
          resolver_(io),
          close_deadline_(io),
          host_(url.host),
          port_(std::to_string(url.port)),
          host_header_(url.HostHeader()),
          target_(std::move(target)),
          callbacks_(std::move(callbacks)) {}

    // Needs the session to be owned by a shared_ptr already, since every handler calls
    // shared_from_this.
    void Run() {
        resolver_.async_resolve(
            host_, port_,
            [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type r) {
                self->OnResolved(ec, r);
            });
    }

    // Frames sent before the handshake wait in the queue until OnHandshake; writing_ keeps one
    // write in flight.
    void Send(std::string frame) override {
        if (closing_) return;
        queue_.push_back(std::move(frame));
        if (open_ && !writing_) Write();
    }

    // Before the handshake there is nothing to close politely, so the socket is dropped at once.
    // After it, the closing handshake starts now or, if a write is in flight, from OnWritten once
    // the queue drains. The deadline aborts if the close takes longer than kCloseWait.
    void Close() override {
        if (closing_) return;
        closing_ = true;
        if (!open_) return Abort();
        close_deadline_.expires_after(kCloseWait);
        close_deadline_.async_wait([self = this->shared_from_this()](error_code ec) {
            // A deadline cancelled by StartClose's completion comes back with an error and aborts
            // nothing.
            if (!ec) self->Abort();
        });
        if (!writing_) StartClose();
    }

  private:
    // Closing the socket makes pending operations complete with errors; End then ignores them
    // because closing_ or ended_ is set.
    void Abort() {
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Reports the end once, unless the owner closed the connection itself.
    void End(const std::string& error, bool clean) {
        if (closing_ || ended_) return;
        ended_ = true;
        Abort();
        callbacks_.ended(error, clean);
    }

    void Fail(const char* stage, const error_code& ec) {
        End(std::string(stage) + ": " + ec.message(), false);
    }

    void OnResolved(const error_code& ec, const tcp::resolver::results_type& results) {
        if (ec) return Fail("resolve", ec);
        beast::get_lowest_layer(ws_).async_connect(
            results, [self = this->shared_from_this()](error_code e, const tcp::endpoint&) {
                self->OnConnected(e);
            });
    }

    void OnConnected(const error_code& ec) {
        if (ec) return Fail("connect", ec);
        // An IP literal is checked against the certificate's IP address without SNI; a host name
        // is sent as SNI and matched with partial wildcards refused.
        if constexpr (kTls) {
            SSL* ssl = ws_.next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (IsIpAddress(host_)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, host_.c_str());
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
            }
            ws_.next_layer().async_handshake(
                asio::ssl::stream_base::client,
                [self = this->shared_from_this()](error_code e) { self->OnTlsDone(e); });
        } else {
            Handshake();
        }
    }

    void OnTlsDone(const error_code& ec) {
        if (ec) return Fail("tls handshake", ec);
        Handshake();
    }

    void Handshake() {
        // The owner bounds the attempt and watches the heartbeat; no timeouts of Beast's own.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws_.async_handshake(
            host_header_, target_,
            [self = this->shared_from_this()](error_code ec) { self->OnHandshake(ec); });
    }

    void OnHandshake(const error_code& ec) {
        if (ec) return Fail("websocket handshake", ec);
        open_ = true;
        Read();
        // Sends the frames queued before the connection opened.
        if (!queue_.empty()) Write();
    }

    void Read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->OnRead(ec);
        });
    }

    void OnRead(const error_code& ec) {
        if (ec) {
            // A close by the peer is reported as a clean end.
            if (IsPeerClose(ec)) return End("transport closed: " + ec.message(), true);
            return Fail("read", ec);
        }
        // After Close, incoming messages are dropped, but reading goes on so the closing handshake
        // can complete.
        if (!closing_) {
            if (ws_.got_text()) {
                callbacks_.text(beast::buffers_to_string(buffer_.data()));
            } else {
                callbacks_.binary();
            }
        }
        // Emptied so the next message does not land after this one's bytes.
        buffer_.consume(buffer_.size());
        Read();
    }

    void Write() {
        writing_ = true;
        // Every frame is sent as text.
        ws_.text(true);
        ws_.async_write(
            asio::buffer(queue_.front()),
            [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnWritten(ec); });
    }

    void OnWritten(const error_code& ec) {
        writing_ = false;
        // On failure the frame stays queued and the connection ends.
        if (ec) return Fail("write", ec);
        queue_.pop_front();
        if (!queue_.empty()) return Write();
        // Close waited for the queue to drain, so frames sent before it still go out first.
        if (closing_) StartClose();
    }

    void StartClose() {
        // Any result ends the wait: the deadline is cancelled so that it does not abort.
        ws_.async_close(
            websocket::close_code::normal,
            [self = this->shared_from_this()](error_code) { self->close_deadline_.cancel(); });
    }

    std::unique_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
    Stream ws_;
    tcp::resolver resolver_;
    asio::steady_timer close_deadline_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    const std::string host_;
    const std::string port_;
    const std::string host_header_;
    const std::string target_;
    Callbacks callbacks_;
    // open_ after the WebSocket handshake, writing_ while a write is in flight, closing_ once the
    // owner called Close, ended_ once the end was reported.
    bool open_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

}  // namespace

// Starts the connection and returns at once; the outcome arrives only through callbacks.
std::shared_ptr<WsConnection> OpenWsConnection(asio::io_context& io, const Url& url,
                                               const std::string& target,
                                               WsConnection::Callbacks callbacks) {
    if (!url.secure) {
        auto session = std::make_shared<Session<PlainStream>>(io, nullptr, url, target,
                                                              std::move(callbacks), io);
        session->Run();
        return session;
    }
    // A fresh context per connection reads the trust store anew (SSL_CERT_FILE and friends).
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ignored;  // without a default store every verification fails, and says so
    tls->set_default_verify_paths(ignored);
    tls->set_verify_mode(asio::ssl::verify_peer);
    // Taken before the unique_ptr moves into the session; the context does not move, so the
    // stream's reference stays valid.
    auto& context = *tls;
    auto session = std::make_shared<Session<TlsStream>>(io, std::move(tls), url, target,
                                                        std::move(callbacks), io, context);
    session->Run();
    return session;
}

}  // namespace vantra::socketio
