/*
 * Wraps a Socket.IO client as a Transport. New parses the configured URL, fills in fixed
 * connection options and auth from the config, and derives the source id. The constructor turns
 * the client's connect, disconnect and connect_error callbacks into health reports. On keeps
 * "transport:up"/"transport:down" subscribers in healthSubs_, which emitHealth calls in
 * registration order, and passes every other name to the client. Stop stops the client and then
 * reports down itself.
 */
#include "client.h"

#include "orso/log.h"

namespace vantra::transport::socketio {

namespace sio = ::vantra::socketio_client;

namespace {

// The callback's arguments as a list, as the connection lines print them.
std::vector<Payload> argList(const std::optional<Payload>& arg) {
    // An absent argument prints as an empty list, and a present one as a one-element list.
    if (!arg) return {};
    return {*arg};
}

}  // namespace

std::string makeSrcID(const sio::Url& url, std::string_view ns) {
    // Drops one leading slash, so authority "a" gives "sio:a" for "/" or "", and "sio:a/chat" for
    // "/chat".
    if (ns.starts_with('/')) ns.remove_prefix(1);
    if (ns.empty()) return orso::format("sio:%s", url.authority);
    return orso::format("sio:%s/%s", url.authority, ns);
}

orso::Result<std::shared_ptr<SocketIOTransport>> New(const store::RuntimeConfig& cfg) {
    auto url = sio::ParseUrl(cfg.SioURL);
    // A URL parse failure becomes New's error, and no client is made.
    if (!url) return url.error();
    sio::Options options;
    options.url = *std::move(url);
    options.path = "/socket.io-vantra-control";
    options.auth = {{"tenant_id", cfg.TenantID}, {"mac_address", cfg.MacID}};
    options.reconnection_delay = std::chrono::milliseconds(1000);
    options.reconnection_delay_max = std::chrono::milliseconds(5000);
    options.randomization_factor = 0.5;
    options.timeout = std::chrono::seconds(10);
    options.log = [](const std::string& line) { orso::logf("[sio] %s", line); };
    auto srcID = makeSrcID(options.url, "/");
    return std::make_shared<SocketIOTransport>(std::move(options), std::move(srcID));
}

SocketIOTransport::SocketIOTransport(sio::Options options, std::string srcID)
    : srcID_(std::move(srcID)), sock_(std::make_unique<sio::SocketIOClient>(std::move(options))) {
    // Reaching the server reports up. Disconnecting or failing to connect reports down, so a
    // failed attempt is also seen as down.
    sock_->On("connect", [this](const std::optional<Payload>&) {
        orso::logf("[sio] connected id=%s", sock_->Id());
        emitHealth(true);
    });
    sock_->On("disconnect", [this](const std::optional<Payload>& arg) {
        orso::logf("[sio] disconnected: %v", argList(arg));
        emitHealth(false);
    });
    sock_->On("connect_error", [this](const std::optional<Payload>& arg) {
        orso::logf("[sio] connect_error: %v", argList(arg));
        emitHealth(false);
    });
}

Event SocketIOTransport::makeEvent(const std::string& name, const std::optional<Payload>& arg) const {
    return Event{name, name, arg, "socketio", srcID_};
}

void SocketIOTransport::On(const std::string& name, Handler handler) {
    if (name == "transport:up" || name == "transport:down") {
        // emitHealth hands one event to every health subscriber, so each wrapper passes on only
        // events whose name matches its own subscription.
        healthSubs_.push_back([name, handler = std::move(handler)](const Event& ev) {
            if (ev.Name == name) handler(ev);
        });
        return;
    }
    // The client raises its connection events and the server's events alike through On.
    sock_->On(name, [this, name, handler = std::move(handler)](const std::optional<Payload>& arg) {
        handler(makeEvent(name, arg));
    });
}

void SocketIOTransport::Start() {
    sock_->Start();
}

void SocketIOTransport::Stop() {
    // Reports down even without a disconnect callback, so subscribers stop treating this transport
    // as up.
    sock_->Stop();
    emitHealth(false);
}

void SocketIOTransport::Emit(const std::string& name, const Payload& payload) {
    // A failed send is logged and dropped, not kept for later.
    if (!sock_->Emit(name, payload)) orso::logf("[sio] emit %s dropped: not connected", name);
}

void SocketIOTransport::emitHealth(bool up) const {
    // Raw stays empty and Data absent; only Name, Src and SrcID say what changed.
    const Event ev{up ? "transport:up" : "transport:down", "", std::nullopt, "socketio", srcID_};
    for (const auto& sub : healthSubs_) sub(ev);
}

}  // namespace vantra::transport::socketio
