/*
 * Shared steps of the network handlers. One refuses an event whose argument is missing or is no
 * JSON object. The other stores a whole network in the desired section and sends one
 * acknowledgement whose error text has that network's keys masked.
 */
#include "message_flow.h"

#include "handlers/secrets.h"
#include "spec_helpers.h"
#include "orso/format.h"

namespace vantra::handlers {

orso::Error checkPayloadIsObject(const transport::Event& ev) {
    if (!ev.Data) return orso::Error("payload must be a JSON object, got none");
    if (!ev.Data->is_object()) {
        return orso::errorf("payload must be a JSON object, got %s", ev.Data->type_name());
    }
    return {};
}

void storeDesired(const store::Handle<store::DesiredState>& desired, const char* event,
                  const char* ackEvent, const std::string& msgID,
                  const specs::NetworkSpec& networks, std::int32_t gen) {
    // The lambda never fails itself. updateErr comes from the section's own check, and a rejected
    // network leaves the section as it was.
    auto [_, updateErr] = desired.Update([&](store::DesiredState& d) {
        d.Networks = cloneNetworkSpec(networks);
        d.Gen = sectionGen(gen);
        d.UpdatedAt = orso::Time::now();
        return orso::Error();
    });
    std::set<std::string> secrets;
    // The keys come from the incoming network, since an error can quote them.
    collectSecrets(networks, secrets);
    const orso::Error err = maskErrorSecrets(updateErr, secrets);
    if (err) orso::logf("%s update failed: %v", event, err);
    dispatch::SendAck(ackEvent, msgID, !err, err);
}

}  // namespace vantra::handlers
