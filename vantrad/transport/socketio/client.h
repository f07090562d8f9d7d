// The Socket.IO transport: one Socket.IO connection to the controller (namespace "/"),
// authenticated with the device's tenant and MAC address, reconnecting by itself between Start
// and Stop. Received events become Events of kind "socketio" carrying their first argument;
// connectivity is reported as "transport:up" and "transport:down".
//
// The server certificate of a wss URL is always verified against the platform's trust store:
// the runtime setting TLSSkipVerify is not applied here (its change only rebuilds the connection).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orso/result.h"
#include "socketio_client/client.h"
#include "socketio_client/url.h"
#include "store/records.h"
#include "transport/transport.h"

namespace vantra::transport::socketio {

class SocketIOTransport final : public Transport {
  public:
    // Use New.
    SocketIOTransport(::vantra::socketio_client::Options options, std::string srcID);

    // Sends event name with payload as its one argument, without acknowledgement.
    void Emit(const std::string& name, const Payload& payload) override;
    transport::Kind Kind() const override { return "socketio"; }
    // Before Start only.
    void On(const std::string& name, Handler handler) override;
    // Begins connecting; returns at once.
    void Start() override;
    // Ends reconnection, disconnects, then reports "transport:down".
    void Stop() override;

  private:
    Event makeEvent(const std::string& name, const std::optional<Payload>& arg) const;
    void emitHealth(bool up) const;

    const std::string srcID_;
    std::vector<Handler> healthSubs_;
    // Last, so that it is destroyed first: its thread calls back into the members above.
    std::unique_ptr<::vantra::socketio_client::SocketIOClient> sock_;
};

// A client for cfg, not connected yet. Fails only when cfg.SioURL (trimmed) does not parse.
orso::Result<std::shared_ptr<SocketIOTransport>> New(const store::RuntimeConfig& cfg);

// "sio:HOST:PORT" for the namespace "/", "sio:HOST:PORT/NS" for another, with the host and port
// as written in the URL.
std::string makeSrcID(const ::vantra::socketio_client::Url& url, std::string_view ns);

}  // namespace vantra::transport::socketio
