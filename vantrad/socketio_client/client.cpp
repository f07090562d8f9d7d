/*
 * Runs a Socket.IO client over one WebSocket transport on its own I/O thread; after Start, every
 * protocol step runs on that thread inside Impl. An attempt opens the connection, waits for the
 * engine open packet, then sends the namespace connect with the auth and raises "connect" once the
 * server answers with an sid. Pings re-arm a watch timer, and any failure closes the connection
 * and schedules a retry whose delay comes from Backoff. Callers' threads touch only the connection
 * flag, sid and start and stop flags under the mutex, and Emit posts its frame to the I/O thread.
 * Handlers go in with On before Start, since the I/O thread reads them without the mutex.
 */
#include "socketio_client/client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "runtime/task.h"
#include "backoff.h"
#include "ws_connection.h"

namespace vantra::socketio_client {
namespace {

namespace asio = boost::asio;

// For path "/socket.io" and URL query "a=1" this gives
// "/socket.io/?EIO=4&transport=websocket&a=1". A path that already ends in a slash gets no second
// one.
std::string EngineTarget(const std::string& path, const Url& url) {
    std::string target = path;
    if (!target.ends_with('/')) target += '/';
    target += "?EIO=4&transport=websocket";
    if (!url.query.empty()) target += "&" + url.query;
    return target;
}

}  // namespace

struct SocketIOClient::Impl {
    // A timer whose completions after a restart or Cancel() are ignored, also those already queued.
    // Nested: a type of the file's anonymous namespace may not type a member of this class.
    class Timer {
      public:
        explicit Timer(asio::io_context& io) : timer_(io) {}

        // Each Start bumps seq_ and captures the new value. The completion runs fn only if the
        // wait was not aborted and no later Start or Cancel has bumped seq_ since. Restarting
        // therefore aborts the earlier wait, and it also drops an earlier completion that is
        // already queued with success.
        void Start(std::chrono::milliseconds after, std::function<void()> fn) {
            const auto seq = ++seq_;
            timer_.expires_after(after);
            timer_.async_wait([this, seq, fn = std::move(fn)](const boost::system::error_code& ec) {
                if (!ec && seq == seq_) fn();
            });
        }

        // Bumping seq_ covers a wait that already expired and whose handler is queued.
        // timer_.cancel() can no longer abort that handler.
        void Cancel() {
            ++seq_;
            timer_.cancel();
        }

      private:
        asio::steady_timer timer_;
        std::uint64_t seq_ = 0;
    };

    // Members are initialised in declaration order. That order puts options before target and
    // backoff, which read it, and io before work and the timers, which take it. The random engine
    // is seeded once per client from std::random_device.
    explicit Impl(Options o)
        : options(std::move(o)),
          target(EngineTarget(options.path, options.url)),
          work(io.get_executor()),
          connect_timer(io),
          ping_timer(io),
          reconnect_timer(io),
          backoff(options.reconnection_delay, options.reconnection_delay_max,
                  options.randomization_factor),
          random(std::random_device{}()) {}

    // Handlers run synchronously on the I/O thread in registration order, and a name without
    // handlers is ignored. Every event therefore waits for the previous handler to return.
    void Raise(const std::string& name, const std::optional<Json>& arg = std::nullopt) {
        const auto it = handlers.find(name);
        if (it == handlers.end()) return;
        for (const auto& handler : it->second) handler(arg);
    }

    void Log(const std::string& line) {
        if (options.log) options.log(line);
    }

    // Written only on the I/O thread and read by Connected and Id from callers' threads.
    // Disconnecting stores an empty sid.
    void SetConnected(bool connected, const std::string& id) {
        std::lock_guard lock(mu);
        ns_connected = connected;
        sid = id;
    }

    bool IsConnected() const {
        std::lock_guard lock(mu);
        return ns_connected;
    }

    // Bumping generation turns the callbacks of any earlier connection into no-ops, since each
    // compares its captured g with the current value. The connect timer bounds the attempt until
    // the namespace connects, because only OnConnected and CloseConnection cancel it. On expiry
    // the timeout becomes a transport failure whose error is "timeout".
    void StartAttempt() {
        const auto g = ++generation;
        engine_open = false;
        conn = OpenWsConnection(io, options.url, target,
                                {.text =
                                     [this, g](std::string frame) {
                                         if (g == generation) OnFrame(frame);
                                     },
                                 .ended =
                                     [this, g](const std::string& error, bool clean) {
                                         if (g == generation) OnEnded(error, clean);
                                     }});
        connect_timer.Start(options.timeout, [this] { Failure("", "timeout"); });
    }

    // Drops the current connection; callbacks of it that are still under way are ignored.
    void CloseConnection(bool say_goodbye) {
        // Cancelling both timers first keeps a queued connect or ping timeout from failing the
        // next attempt. Bumping generation keeps late frames of the dropped connection out of it.
        connect_timer.Cancel();
        ping_timer.Cancel();
        ++generation;
        if (conn) {
            // The disconnect packet goes out only from Shutdown, and only when the namespace is
            // connected.
            if (say_goodbye) conn->Send(EncodeDisconnect());
            conn->Close();
            conn.reset();
        }
        SetConnected(false, "");
    }

    void ScheduleReconnect() {
        // Attempts keep counting across failures until OnConnected resets them. The delay
        // therefore grows per retry, and the first retry reports 1 with "reconnect_attempt".
        const auto delay = backoff.Next(std::uniform_real_distribution<double>(0, 1)(random));
        reconnect_timer.Start(delay, [this] {
            // Setting reconnecting before the attempt makes a failure of it raise
            // "reconnect_error" and its success raise "reconnect".
            reconnecting = true;
            Raise("reconnect_attempt", Json(backoff.Attempts()));
            if (!stopping) StartAttempt();
        });
    }

    // An attempt ended before the namespace connected: a transport failure (raised as "error"
    // too) or a refusal by the server.
    void AttemptFailed(const std::string& error, bool transport_failure) {
        // A refusal raises only "connect_error". A transport failure raises "error" and
        // "connect_error", plus "reconnect_error" when it was a retry, so the first attempt never
        // raises "reconnect_error".
        CloseConnection(false);
        if (transport_failure) Raise("error", Json(error));
        Raise("connect_error", Json(error));
        if (transport_failure && reconnecting) Raise("reconnect_error", Json(error));
        // Each failure schedules the next retry unless Shutdown has begun.
        if (!stopping) ScheduleReconnect();
    }

    // Reached only while the namespace was connected. The non-empty error precedes "disconnect",
    // which carries the reason.
    void ConnectionLost(const std::string& reason, const std::string& error) {
        CloseConnection(false);
        if (!error.empty()) Raise("error", Json(error));
        Raise("disconnect", Json(reason));
        if (!stopping) ScheduleReconnect();
    }

    // A failure of the connection: `reason` tells "disconnect" handlers when the namespace was
    // connected; `error` describes it otherwise (and is raised as "error" when not empty).
    void Failure(const std::string& reason, const std::string& error) {
        // Connected: "disconnect" with the reason. Otherwise the attempt failed with the error
        // text, or with the reason when the error is empty. Example: Failure("transport close",
        // "") before the namespace connects gives "error" and "connect_error" with "transport
        // close".
        if (IsConnected()) return ConnectionLost(reason, error);
        AttemptFailed(error.empty() ? reason : error, true);
    }

    void OnEnded(const std::string& error, bool clean) {
        // After the engine opened, a clean close drops the transport's error text, so a connected
        // client raises only "disconnect" with "transport close". Before the open, the text is
        // kept for "connect_error".
        if (clean) return Failure("transport close", engine_open ? "" : error);
        Failure("transport error", error);
    }

    // ping_window is pingInterval plus pingTimeout from the handshake, and each ping restarts it.
    // With 300 and 200 ms, 500 ms without a ping fails the connection with "ping timeout".
    void ArmPingWatch() {
        ping_timer.Start(ping_window, [this] { Failure("ping timeout", ""); });
    }

    void OnFrame(const std::string& frame) {
        const auto packet = DecodeEngine(frame);
        // An undecodable frame fails the connection at any stage, connected or not.
        if (!packet) return Failure("transport error", "invalid engine packet");
        // Until the engine is open, any frame other than the open packet is dropped.
        if (!engine_open) {
            if (packet->type == EngineType::Open) OnOpen(packet->data);
            return;
        }
        switch (packet->type) {
            case EngineType::Close:
                return Failure("transport close", "");
            case EngineType::Ping:
                conn->Send(std::string(kPongFrame));
                ArmPingWatch();
                return Raise("ping");
            case EngineType::Message:
                return OnPacket(packet->data);
            default:
                // Other engine packet types are ignored.
                return;
        }
    }

    void OnOpen(std::string_view data) {
        const auto handshake = DecodeHandshake(data);
        // A bad handshake is a transport failure, even though the socket itself is fine.
        if (!handshake) return AttemptFailed(handshake.error().message(), true);
        engine_open = true;
        // The sum is taken in 64 bits.
        ping_window = std::chrono::milliseconds(std::uint64_t{handshake->ping_interval_ms} +
                                                handshake->ping_timeout_ms);
        ArmPingWatch();
        // The namespace connect goes out only once the engine is open. The server's answer then
        // arrives through OnPacket.
        conn->Send(EncodeConnect(options.auth));
    }

    void OnPacket(std::string_view data) {
        const auto packet = DecodePacket(data);
        if (!packet) {
            Log("[socketio] parse error: " + packet.error().message());
            // A packet that fails to decode is logged, then ends the connection with "parse
            // error".
            return Failure("parse error", "");
        }
        // Packets for any namespace other than "/" are ignored entirely.
        if (packet->nsp != "/") return;
        const bool connected = IsConnected();
        switch (packet->type) {
            case PacketType::Connect:
                // A second Connect while connected is ignored; one without an sid counts as a
                // refusal.
                if (connected) return;
                if (const auto id = ConnectSid(*packet); !id.empty()) return OnConnected(id);
                return Refused("connect packet without sid");
            case PacketType::ConnectError:
                return Refused(ConnectErrorMessage(*packet));
            case PacketType::Disconnect:
                // A Disconnect before the namespace connects is ignored.
                if (connected) ConnectionLost("io server disconnect", "");
                return;
            case PacketType::Event:
                // Handlers see only the first argument, and events that arrive before the
                // namespace connects are dropped.
                if (connected) Raise(EventName(*packet), FirstArgument(*packet));
                return;
            case PacketType::BinaryEvent:
            case PacketType::BinaryAck:
                // Binary packets are only logged, and the connection stays up.
                return Log("[socketio] refused binary packet \"" + EventName(*packet) + "\" (" +
                           std::to_string(packet->attachments) + " attachments)");
            case PacketType::Ack:
                return;  // no acknowledgement is ever requested
        }
    }

    // The connect timer is cancelled first so a queued timeout is dropped. Attempts are read
    // before Reset so "reconnect" reports how many retries were needed. "reconnect" is raised
    // before "connect".
    void OnConnected(const std::string& id) {
        connect_timer.Cancel();
        SetConnected(true, id);
        const auto attempts = backoff.Attempts();
        backoff.Reset();
        if (reconnecting) {
            reconnecting = false;
            Raise("reconnect", Json(attempts));
        }
        Raise("connect");
    }

    void Refused(const std::string& message) { AttemptFailed(message, false); }

    // Runs once, guarded by stopping. It cancels the pending retry and closes the connection,
    // sending the disconnect packet only if the namespace was connected. Dropping the work guard
    // then lets io.run return after the handlers already queued, which ends the thread Stop joins.
    void Shutdown() {
        if (stopping) return;
        stopping = true;
        reconnect_timer.Cancel();
        const bool was_connected = IsConnected();
        CloseConnection(was_connected);
        if (was_connected) Raise("disconnect", Json("io client disconnect"));
        work.reset();
    }

    const Options options;
    const std::string target;
    std::map<std::string, std::vector<Handler>> handlers;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;

    // State of the I/O thread.
    std::shared_ptr<WsConnection> conn;
    // Incremented by each StartAttempt and CloseConnection; connection callbacks compare against
    // it.
    std::uint64_t generation = 0;
    bool engine_open = false;
    bool reconnecting = false;
    bool stopping = false;
    // Set from each handshake before the first ArmPingWatch.
    std::chrono::milliseconds ping_window{0};
    Timer connect_timer;
    Timer ping_timer;
    Timer reconnect_timer;
    Backoff backoff;
    std::mt19937 random;

    // Shared with the callers' threads.
    mutable std::mutex mu;
    bool ns_connected = false;
    std::string sid;
    bool started = false;
    bool stop_requested = false;
};

SocketIOClient::SocketIOClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stop joins only when it is called off the I/O thread. The extra join covers a Stop made earlier
// from a handler, which returned without joining.
SocketIOClient::~SocketIOClient() {
    Stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Writes handlers without the mutex while the I/O thread reads them, so handlers are registered
// before Start.
void SocketIOClient::On(const std::string& name, Handler handler) {
    impl_->handlers[name].push_back(std::move(handler));
}

void SocketIOClient::Start() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->started) return;
        impl_->started = true;
    }
    // The first attempt is posted before the thread starts, so run has work at once. The work
    // guard keeps run from returning between attempts.
    asio::post(impl_->io, [impl = impl_.get()] { impl->StartAttempt(); });
    impl_->thread = std::thread([impl = impl_.get()] {
        runtime::NameThisThread("socketio");
        impl->io.run();
    });
}

void SocketIOClient::Stop() {
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->started || impl_->stop_requested) return;
        impl_->stop_requested = true;
    }
    asio::post(impl_->io, [impl = impl_.get()] { impl->Shutdown(); });
    // On the I/O thread, a join would wait on itself. Shutdown then runs after the current handler
    // returns, and the destructor joins later.
    if (impl_->io.get_executor().running_in_this_thread()) return;
    impl_->thread.join();
}

bool SocketIOClient::Emit(const std::string& name, const Json& payload) {
    auto frame = EncodeEvent(name, payload);
    // Encoding happens before the check. True means the frame was queued while connected; the I/O
    // thread checks again and drops the frame if the connection is gone by then.
    if (!impl_->IsConnected()) return false;
    asio::post(impl_->io, [impl = impl_.get(), frame = std::move(frame)]() mutable {
        if (impl->conn && impl->IsConnected()) impl->conn->Send(std::move(frame));
    });
    return true;
}

std::string SocketIOClient::Id() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sid;
}

bool SocketIOClient::Connected() const {
    return impl_->IsConnected();
}

}  // namespace vantra::socketio_client
