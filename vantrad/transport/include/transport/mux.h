// Mux: a Transport over an ordered list of transports. It tracks which of them are connected
// (through their health events), sends every emit through exactly one of them, the active one,
// and keeps emits while none is active. Index 0 is the primary.
//
// Events reach a handler subscribed through Mux::On only when they come from a transport of the
// active kind, except the connection-control events, which arrive from any transport.
//
// A Mux is made, subscribed, started once and stopped once; it is never restarted.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.h"

namespace vantra::transport {

struct MuxPolicy {
    // When any transport comes up, the lowest-numbered transport that is up becomes active.
    bool PreferPrimary = false;
    // Keep outgoing events while no transport is active (only when QueueCap > 0).
    bool QueueWhenDown = false;
    // Most outgoing events kept; the newest ones stay.
    int QueueCap = 0;
};

// Events passed on from every transport, active or not.
inline constexpr std::array<std::string_view, 10> controlEvents = {
    "transport:up",      "transport:down",  "connect_error",    "disconnect", "reconnect",
    "reconnect_attempt", "reconnect_error", "reconnect_failed", "error",      "ping",
};

class Mux;

// A Mux over transports, in the given order, already subscribed to their health events. Starts
// nothing.
std::shared_ptr<Mux> NewMux(MuxPolicy policy, std::vector<std::shared_ptr<Transport>> transports);

class Mux final : public Transport, public std::enable_shared_from_this<Mux> {
  public:
    // Sends through the active transport; without one, queues (QueueWhenDown and QueueCap > 0)
    // or drops with a log line.
    void Emit(const std::string& name, const Payload& payload) override;
    transport::Kind Kind() const override { return "mux"; }
    // Subscribes a filtering wrapper of handler on every transport.
    void On(const std::string& name, Handler handler) override;
    // Starts every transport, in order.
    void Start() override;
    // Stops every transport, in order; then no transport is active and queued emits are gone.
    void Stop() override;

  private:
    struct Entry {
        std::shared_ptr<Transport> T;
        bool Up = false;
    };
    struct QueuedEmit {
        std::string name;
        Payload payload;
    };

    Mux(MuxPolicy policy, std::vector<std::shared_ptr<Transport>> transports);
    friend std::shared_ptr<Mux> NewMux(MuxPolicy, std::vector<std::shared_ptr<Transport>>);

    void setUp(size_t i, bool up);
    // The lowest index that is up, or -1; the caller holds mu_.
    int firstUp() const;
    std::shared_ptr<Transport> active() const;
    bool isActiveKind(const transport::Kind& kind) const;
    // Queues the emit, unless a transport became active since the caller looked: then returns
    // that transport, to send through it instead.
    std::shared_ptr<Transport> enqueue(const std::string& name, const Payload& payload);

    const MuxPolicy policy_;
    mutable std::shared_mutex mu_;
    int activeIdx_ = -1;
    std::deque<QueuedEmit> queue_;  // oldest first
    // Last, so the transports go first when the Mux is destroyed, while the state they report
    // into still exists.
    std::vector<Entry> entries_;
};

}  // namespace vantra::transport
