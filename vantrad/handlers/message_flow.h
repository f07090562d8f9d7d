// The steps the network handlers share: decoding a message and storing a whole network.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "dispatch/ack.h"
#include "dispatch/bind.h"
#include "orso/log.h"
#include "specs/json.h"
#include "specs/network_spec.h"
#include "store/records.h"
#include "transport/transport.h"

namespace vantra::handlers {

// None when ev carries a JSON object, else why not. The decoders read null (and so a missing
// argument) as an empty message, which would empty the network or reset its generation.
orso::Error checkPayloadIsObject(const transport::Event& ev);

// The message of ev, or none after logging "<event> decode failed: <err>" and acknowledging
// ackEvent with failure and an empty msg_id (the message has none that can be trusted).
template <class T>
std::optional<T> decodeMessage(const transport::Event& ev, const char* event,
                               const char* ackEvent) {
    auto msg = [&ev]() -> orso::Result<T> {
        if (orso::Error err = checkPayloadIsObject(ev)) return err;
        return dispatch::Bind<T>(ev);
    }();
    if (!msg) {
        orso::logf("%s decode failed: %v", event, msg.error());
        dispatch::SendAck(ackEvent, "", false, msg.error());
        return std::nullopt;
    }
    return *std::move(msg);
}

// Makes networks (copied with cloneNetworkSpec) the desired network at generation gen, whatever
// the section held, and acknowledges ackEvent; a rejected network is logged as
// "<event> update failed: <err>" and leaves the section as it was.
void storeDesired(const store::Handle<store::DesiredState>& desired, const char* event,
                  const char* ackEvent, const std::string& msgID,
                  const specs::NetworkSpec& networks, std::int32_t gen);

}  // namespace vantra::handlers
