// The contract between the daemon and its controller connections: a Transport starts and stops,
// delivers named events to handlers and sends named events with one payload.
//
// Health events: a transport delivers "transport:up" when it has connected and "transport:down"
// when it has disconnected, failed to connect or been stopped, with no Data and an empty Raw.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantra::transport {

// The kind of a transport: "socketio", or "mux" for the multiplexer and the manager above it.
using Kind = std::string;

// A payload or event argument as a decoded JSON value. A record converts implicitly through the
// to_json(ordered_json&, const Record&) next to it, so Emit(name, ack) sends the record's JSON
// form.
using Payload = nlohmann::ordered_json;

// One received event.
struct Event {
    std::string Name;             // as received, e.g. "network:cold-start" or "transport:up"
    std::string Raw;              // a text form chosen by the transport; nothing reads it
    std::optional<Payload> Data;  // the event's first argument; none when it carried none
    Kind Src;                     // kind of the transport that delivered it
    std::string SrcID;            // identity of that transport instance
};

// Called for every delivered event it is subscribed to, on the delivering transport's thread.
using Handler = std::function<void(const Event& ev)>;

class Transport {
  public:
    virtual ~Transport() = default;

    // Sends event `name` with one payload. Failures are the transport's to log.
    virtual void Emit(const std::string& name, const Payload& payload) = 0;
    virtual transport::Kind Kind() const = 0;
    // Subscribes handler to events named `name`; handlers of one name run in subscription order.
    // Subscriptions are made before Start.
    virtual void On(const std::string& name, Handler handler) = 0;
    // Begins connecting and returns at once.
    virtual void Start() = 0;
    // Disconnects and stops reconnecting.
    virtual void Stop() = 0;
};

}  // namespace vantra::transport
