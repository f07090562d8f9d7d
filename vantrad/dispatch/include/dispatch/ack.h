// The acknowledgements the controller expects after each network message.
#pragma once

#include <string>

#include "orso/error.h"

namespace vantra::dispatch {

// Names of the acknowledgement events, in answer to "network:cold-start", "network:update" and
// "network:destroy".
inline constexpr const char* kAckNetworkColdStart = "network:cold-start:ack";
inline constexpr const char* kAckNetworkUpdated = "network:updated";
inline constexpr const char* kAckNetworkDestroyed = "network:destroyed";

// Logs and sends the acknowledgement `event` ({"msg_id", "success", "error"}) through the
// process-wide emitter. The verdict is success and no err; err's text goes into "error". An
// event name that is not an acknowledgement is logged and nothing is sent.
void SendAck(const std::string& event, const std::string& msgID, bool success,
             const orso::Error& err = {});

}  // namespace vantra::dispatch
