/*
 * Handles network:destroy. The message is decoded, refused with a failure ack when the handle is
 * empty, and then an empty network is stored at the message's generation through storeDesired.
 */
#include "message_flow.h"
#include "handlers/network_handlers.h"
#include "specs/json.h"

namespace vantra::handlers {

void onNetworkDestroy(const store::Handle<store::DesiredState>& desired,
                      const transport::Event& ev) {
    auto msg =
        decodeMessage<specs::VantraNetworkSpec>(ev, kNetworkDestroy, dispatch::kAckNetworkDestroyed);
    if (!msg) return;
    if (!desired) {
        const std::string text = "desired handle not initialized; dropping network:destroy";
        orso::logf("%s", text);
        dispatch::SendAck(dispatch::kAckNetworkDestroyed, msg->MsgID, false, orso::Error(text));
        return;
    }
    // Only the ids and the generation are logged; the message's own network is never used.
    orso::logf("%s received: msg_id=%s config_id=%s gen=%d", kNetworkDestroy, msg->MsgID,
               msg->ConfigID, msg->Generation);
    storeDesired(desired, kNetworkDestroy, dispatch::kAckNetworkDestroyed, msg->MsgID,
                 specs::NetworkSpec{}, msg->Generation);
}

}  // namespace vantra::handlers
