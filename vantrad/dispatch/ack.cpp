/*
 * Builds and sends the acknowledgement for a network message. SendAck folds err into the verdict
 * and logs it. It then lets buildAckPayload accept only the three acknowledgement names and emits
 * the record through the registry's process-wide emitter.
 */
#include "dispatch/ack.h"

#include <optional>

#include "dispatch/registry.h"
#include "orso/log.h"
#include "specs/json.h"

namespace vantra::dispatch {

namespace {

// The record for an acknowledgement event, none for any other name. The three acknowledgements
// share one record type.
std::optional<specs::Ack> buildAckPayload(const std::string& event, const std::string& msgID,
                                          bool success, const std::string& errText) {
    // The comparison is exact and case-sensitive: "network:cold-start" or "Network:Updated" give
    // no record.
    if (event != kAckNetworkColdStart && event != kAckNetworkUpdated &&
        event != kAckNetworkDestroyed) {
        return std::nullopt;
    }
    return specs::Ack{.MsgID = msgID, .Success = success, .Error = errText};
}

}  // namespace

void SendAck(const std::string& event, const std::string& msgID, bool success,
             const orso::Error& err) {
    const std::string errText = err ? err.message() : "";
    // Any err makes the verdict false, even with success true.
    const bool ok = success && !err;
    orso::logf("preparing ack: event=%s msgID=%s success=%t error=%q", event, msgID, ok, errText);
    std::optional<specs::Ack> payload = buildAckPayload(event, msgID, ok, errText);
    // For an unknown name, the preparing line is already logged; only the warning follows, and
    // nothing is emitted.
    if (!payload) {
        orso::logf("unknown ack event: %s", event);
        return;
    }
    orso::logf("emitting ack: event=%s msgID=%s payload=%+v", event, msgID, *payload);
    Emit(event, *payload);
}

}  // namespace vantra::dispatch
