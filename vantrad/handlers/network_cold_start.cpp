/*
 * Handles network:cold-start. A message that fails to decode is refused there; with an empty
 * handle it is refused with a failure ack that carries its msg_id. Otherwise it is logged with its
 * keys masked and its network is stored at its generation, whatever the section held.
 */
#include "message_flow.h"
#include "handlers/network_handlers.h"
#include "handlers/secrets.h"
#include "specs/json.h"

namespace vantra::handlers {

void onColdStart(const store::Handle<store::DesiredState>& desired, const transport::Event& ev) {
    auto msg = decodeMessage<specs::VantraNetworkSpec>(ev, kNetworkColdStart,
                                                       dispatch::kAckNetworkColdStart);
    if (!msg) return;
    // Checked after decoding, so that the refusal can echo the message's msg_id.
    if (!desired) {
        const orso::Error err("desired handle not initialized; dropping cold-start");
        orso::logf("%s %v", kNetworkColdStart, err);
        dispatch::SendAck(dispatch::kAckNetworkColdStart, msg->MsgID, false, err);
        return;
    }
    orso::logf("%s received: %+v", kNetworkColdStart, maskSpecSecrets(*msg));
    // A cold start replaces the whole network, whatever generation the section had.
    storeDesired(desired, kNetworkColdStart, dispatch::kAckNetworkColdStart, msg->MsgID, msg->Desired,
                 msg->Generation);
}

}  // namespace vantra::handlers
