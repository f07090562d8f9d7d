// The only translation unit that instantiates Boost.Beast. Its WebSocket code is instantiated once,
// over ByteStream, a byte stream that hides whether TLS is underneath: the router's binary would
// otherwise carry each WebSocket operation twice, once per stream type.
#include "ws_connection.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "socketio_client/url.h"

namespace vantra::socketio_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;

constexpr auto kCloseWait = std::chrono::seconds(1);
// A message at least this large (a network document) leaves freed memory behind once decoded.
constexpr std::size_t kLargeMessage = 64 * 1024;

// A move-only completion handler behind one type.
class Completion {
  public:
    template <class Handler>
    explicit Completion(Handler&& handler)
        : fn_(std::make_unique<Of<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    void operator()(const error_code& ec, std::size_t n) {
        auto fn = std::move(fn_);  // the handler may start the next operation
        fn->Call(ec, n);
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void Call(const error_code& ec, std::size_t n) = 0;
    };
    template <class Handler>
    struct Of final : Base {
        explicit Of(Handler&& h) : handler(std::move(h)) {}
        void Call(const error_code& ec, std::size_t n) override { handler(ec, n); }
        Handler handler;
    };
    std::unique_ptr<Base> fn_;
};

// The connection's bytes: a TCP socket, with or without TLS over it.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    virtual Socket& Tcp() = 0;
    // Runs the layer's own handshake over the connected socket (none without TLS).
    virtual void Secure(const std::string& host, std::function<void(error_code)> done) = 0;
    virtual void Read(std::vector<asio::mutable_buffer> buffers, Completion done) = 0;
    virtual void Write(std::vector<asio::const_buffer> buffers, Completion done) = 0;
};

class PlainBytes final : public ByteStream {
  public:
    explicit PlainBytes(asio::io_context& io) : socket_(io.get_executor()) {}
    Socket& Tcp() override { return socket_; }
    void Secure(const std::string&, std::function<void(error_code)> done) override { done({}); }
    void Read(std::vector<asio::mutable_buffer> buffers, Completion done) override {
        socket_.async_read_some(buffers, std::move(done));
    }
    void Write(std::vector<asio::const_buffer> buffers, Completion done) override {
        socket_.async_write_some(buffers, std::move(done));
    }

  private:
    Socket socket_;
};

bool IsIpAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TlsBytes final : public ByteStream {
  public:
    explicit TlsBytes(asio::io_context& io) : context_(MakeContext()), stream_(io, context_) {}
    Socket& Tcp() override { return stream_.next_layer(); }

    // The server certificate must chain to the default trust store and name the URL's host.
    void Secure(const std::string& host, std::function<void(error_code)> done) override {
        SSL* ssl = stream_.native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (IsIpAddress(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
        stream_.async_handshake(asio::ssl::stream_base::client, std::move(done));
    }
    void Read(std::vector<asio::mutable_buffer> buffers, Completion done) override {
        stream_.async_read_some(buffers, std::move(done));
    }
    void Write(std::vector<asio::const_buffer> buffers, Completion done) override {
        stream_.async_write_some(buffers, std::move(done));
    }

  private:
    // A fresh context per connection reads the trust store anew (SSL_CERT_FILE and friends).
    static asio::ssl::context MakeContext() {
        asio::ssl::context context(asio::ssl::context::tls_client);
        error_code ignored;  // without a default store every verification fails, and says so
        context.set_default_verify_paths(ignored);
        context.set_verify_mode(asio::ssl::verify_peer);
        return context;
    }

    asio::ssl::context context_;  // outlives the stream that uses it
    asio::ssl::stream<Socket> stream_;
};

// ByteStream as the next layer of a Beast WebSocket stream.
class AnyStream {
  public:
    using executor_type = Executor;

    explicit AnyStream(std::unique_ptr<ByteStream> bytes) : bytes_(std::move(bytes)) {}
    executor_type get_executor() noexcept { return bytes_->Tcp().get_executor(); }
    ByteStream& bytes() { return *bytes_; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        bytes_->Read({asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)},
                     Completion(std::forward<Handler>(handler)));
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        bytes_->Write({asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)},
                      Completion(std::forward<Handler>(handler)));
    }

  private:
    std::unique_ptr<ByteStream> bytes_;
};

void CloseTcp(AnyStream& stream) {
    error_code ignored;
    stream.bytes().Tcp().shutdown(tcp::socket::shutdown_both, ignored);
    stream.bytes().Tcp().close(ignored);
}

// Beast's hooks for the end of a connection, found by argument-dependent lookup. Closing TCP
// ends TLS too; the server does not wait for a TLS close notification.
void beast_close_socket(AnyStream& stream) {
    CloseTcp(stream);
}

template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
    CloseTcp(stream);
    asio::post(stream.get_executor(),
               [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}

// The ways a peer ends a connection, as opposed to a failure of it.
bool IsPeerClose(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;
}

// A name lookup blocks (getaddrinfo), so it runs on a thread of its own that ends with it; Asio's
// own resolver would keep a thread for good. At most kMaxLookups run at once: a name server that
// never answers must not gather threads, one attempt after another.
constexpr int kMaxLookups = 2;
std::atomic<int> lookupsRunning{0};

struct PendingLookup {
    std::mutex mu;
    // Hands the result to the connection's thread; empty once the connection gave up.
    std::function<void(const error_code&, const Resolver::results_type&)> deliver;
};

// Looks host up on a thread of its own; false when kMaxLookups run already or no thread could be
// started.
bool StartLookup(const std::string& host, const std::string& port,
                 std::shared_ptr<PendingLookup> pending) {
    if (++lookupsRunning > kMaxLookups) {
        --lookupsRunning;
        return false;
    }
    try {
        std::thread([host, port, pending] {
            asio::io_context own;  // the synchronous lookup runs on the calling thread
            tcp::resolver resolver(own);
            error_code ec;
            const auto results = resolver.resolve(host, port, ec);
            --lookupsRunning;
            std::lock_guard lock(pending->mu);
            if (pending->deliver) pending->deliver(ec, results);
        }).detach();
    } catch (const std::system_error&) {
        --lookupsRunning;
        return false;
    }
    return true;
}

class Session final : public WsConnection, public std::enable_shared_from_this<Session> {
  public:
    Session(asio::io_context& io, std::unique_ptr<ByteStream> bytes, const Url& url,
            std::string target, Callbacks callbacks)
        : ws_(std::move(bytes)),
          resolver_(io.get_executor()),
          close_deadline_(io),
          host_(url.host),
          port_(std::to_string(url.port)),
          host_header_(url.HostHeader()),
          target_(std::move(target)),
          callbacks_(std::move(callbacks)) {}

    ~Session() override { DropLookup(); }

    // Results come through the io_context, also a literal address's (read at once, without a
    // lookup), as they would from an asynchronous resolve.
    void Run() {
        lookup_ = std::make_shared<PendingLookup>();
        lookup_->deliver = [weak = weak_from_this(), ex = resolver_.get_executor()](
                               const error_code& ec, const Resolver::results_type& results) {
            asio::post(ex, [weak, ec, results] {
                if (auto self = weak.lock()) self->OnResolved(ec, results);
            });
        };
        error_code ec;
        const auto literal = resolver_.resolve(
            host_, port_, Resolver::address_configured | Resolver::numeric_host, ec);
        if (!ec) return lookup_->deliver(ec, literal);
        if (!StartLookup(host_, port_, lookup_)) {
            lookup_->deliver(asio::error::host_not_found_try_again, {});
        }
    }

    void Send(std::string frame) override {
        if (closing_) return;
        queue_.push_back(std::move(frame));
        if (open_ && !writing_) Write();
    }

    void Close() override {
        if (closing_) return;
        closing_ = true;
        if (!open_) return Abort();
        close_deadline_.expires_after(kCloseWait);
        close_deadline_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->Abort();
        });
        if (!writing_) StartClose();
    }

  private:
    Socket& Tcp() { return ws_.next_layer().bytes().Tcp(); }

    // A lookup still under way finds nobody to tell.
    void DropLookup() {
        if (!lookup_) return;
        std::lock_guard lock(lookup_->mu);
        lookup_->deliver = nullptr;
    }

    void Abort() {
        DropLookup();
        error_code ignored;
        Tcp().close(ignored);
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

    void OnResolved(const error_code& ec, const Resolver::results_type& results) {
        if (ec) return Fail("resolve", ec);
        endpoints_ = results;
        ConnectFrom(endpoints_.begin(), asio::error::not_found);
    }

    // Tries the endpoints in turn from `it`, as asio::async_connect does, on sockets that are
    // close-on-exec from the start: Asio opens its own without, and a program we start must not
    // keep the controller's connection open after we have gone.
    void ConnectFrom(Resolver::results_type::const_iterator it, const error_code& last) {
        if (closing_ || ended_) return;
        if (it == endpoints_.end()) return OnConnected(last);
        error_code ec;
        Tcp().close(ec);
        const tcp protocol = it->endpoint().protocol();
        int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
        if (fd < 0) return Fail("socket", error_code(errno, asio::error::get_system_category()));
        Tcp().assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return Fail("socket", ec);
        }
        Tcp().async_connect(*it, [self = shared_from_this(), it](error_code e) {
            if (!e || e == asio::error::operation_aborted) return self->OnConnected(e);
            self->ConnectFrom(std::next(it), e);
        });
    }

    void OnConnected(const error_code& ec) {
        if (ec) return Fail("connect", ec);
        ws_.next_layer().bytes().Secure(host_, [self = shared_from_this()](error_code e) {
            if (e) return self->Fail("tls handshake", e);
            self->Handshake();
        });
    }

    void Handshake() {
        // The owner bounds the attempt and watches the heartbeat; no timeouts of Beast's own.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws_.async_handshake(host_header_, target_,
                            [self = shared_from_this()](error_code ec) { self->OnHandshake(ec); });
    }

    void OnHandshake(const error_code& ec) {
        if (ec) return Fail("websocket handshake", ec);
        open_ = true;
        Read();
        if (!queue_.empty()) Write();
    }

    void Read() {
        ws_.async_read(
            buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(const error_code& ec) {
        if (ec) {
            if (IsPeerClose(ec)) return End("transport closed: " + ec.message(), true);
            return Fail("read", ec);
        }
        if (!closing_ && ws_.got_text()) callbacks_.text(beast::buffers_to_string(buffer_.data()));
        const bool large = buffer_.size() >= kLargeMessage;
        // Emptied and freed: kept, it would hold the largest message read (a whole network
        // document) for as long as the connection lasts.
        buffer_.clear();
        buffer_.shrink_to_fit();
        if (large) runtime::ReleaseFreedMemory();
        Read();
    }

    void Write() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(
            asio::buffer(queue_.front()),
            [self = shared_from_this()](error_code ec, std::size_t) { self->OnWritten(ec); });
    }

    void OnWritten(const error_code& ec) {
        writing_ = false;
        if (ec) return Fail("write", ec);
        queue_.pop_front();
        if (!queue_.empty()) return Write();
        if (closing_) StartClose();
    }

    void StartClose() {
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {
            self->close_deadline_.cancel();
        });
    }

    websocket::stream<AnyStream, false> ws_;  // no permessage-deflate: servers do not offer it
    Resolver resolver_;  // literal addresses only: it never starts Asio's lookup thread
    std::shared_ptr<PendingLookup> lookup_;
    Resolver::results_type endpoints_;
    asio::steady_timer close_deadline_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    const std::string host_;
    const std::string port_;
    const std::string host_header_;
    const std::string target_;
    Callbacks callbacks_;
    bool open_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<WsConnection> OpenWsConnection(asio::io_context& io, const Url& url,
                                               const std::string& target,
                                               WsConnection::Callbacks callbacks) {
    std::unique_ptr<ByteStream> bytes;
    if (url.secure) {
        bytes = std::make_unique<TlsBytes>(io);
    } else {
        bytes = std::make_unique<PlainBytes>(io);
    }
    auto session =
        std::make_shared<Session>(io, std::move(bytes), url, target, std::move(callbacks));
    session->Run();
    return session;
}

}  // namespace vantra::socketio_client
