// The "heartbeat" message: who the device is and when it spoke.
#include <chrono>

#include "agent.h"
#include "collectors/collectors.h"

namespace fleetd {

bool collect_heartbeat(Json& message) {
    const AgentState& state = agent();
    message["mac_address"] = state.mac_address;
    message["tenant_id"] = state.tenant_id;
    // Wall-clock seconds, not the agent's scheduling clock: the controller reads this as the time
    // the device spoke, and a test build runs the scheduling clock faster than real time.
    message["timestamp"] =
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    return true;
}

}  // namespace fleetd
