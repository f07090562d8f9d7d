// The methods of the RPC socket. Results are objects with their members in ascending key order.
#include "orso/time.h"
#include "rpc/server.h"
#include "specs/json.h"

namespace vantra::rpc {

namespace {

template <class State>
Json networkState(const State& s) {
    return {{"gen", s.Gen},
            {"networks", Json(s.Networks)},
            {"updated_at", orso::format_rfc3339nano(s.UpdatedAt)}};
}

}  // namespace

router Server::methods() const {
    return {
        {"runtime.get",
         [this] {
             auto cfg = Runtime ? Runtime.Snapshot() : store::RuntimeConfig{};
             return Outcome{{{"config", Json(cfg)}, {"gen", cfg.Gen}}, std::nullopt};
         }},
        {"runtime.updated",
         [this] {
             if (!OnRuntimeUpdated) {
                 return Outcome{nullptr, rpcErr{"NOT_AVAILABLE", "runtime update handler not set"}};
             }
             OnRuntimeUpdated();
             return Outcome{{{"ok", true}}, std::nullopt};
         }},
        {"state.get",
         [this] {
             if (!Desired || !Running) {
                 return Outcome{nullptr,
                                rpcErr{"NOT_AVAILABLE", "desired/running stores not initialized"}};
             }
             return Outcome{{{"desired", networkState(*Desired.Current())},
                             {"running", networkState(*Running.Current())}},
                            std::nullopt};
         }},
        {"health.get",
         [this] {
             if (!Observed) {
                 return Outcome{nullptr, rpcErr{"NOT_AVAILABLE", "observed store not initialized"}};
             }
             return Outcome{{{"bfd", BFDStatus ? BFDStatus() : Json::object()},
                             {"observed", Json(Observed.Snapshot())}},
                            std::nullopt};
         }},
    };
}

// health.get waits for the BFD registry, which an interface's restart holds while it joins that
// interface's threads; state.get builds the whole network. runtime.get and runtime.updated only
// take a snapshot or queue a sync, and stay on the loop.
EventLoop::workerMethods Server::workerMethods() {
    return {"health.get", "state.get"};
}

}  // namespace vantra::rpc
