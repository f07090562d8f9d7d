/*
 * Handles network:update messages: the message is decoded into a patch, logged with its key values
 * masked, applied to the desired state, and acknowledged with success or the error.
 * applyNetworkSpecPatch checks the generation and writes the result inside one store Update, while
 * applySpecOps runs the JSON Patch on a JSON copy of the spec and decodes the result back. Keys
 * found in the network before and after the patch are collected so they can be masked out of any
 * error text.
 */
#include <cctype>
#include <set>
#include <string>

#include "message_flow.h"
#include "handlers/network_handlers.h"
#include "handlers/secrets.h"
#include "spec_helpers.h"
#include "jsonpatch/patch.h"
#include "specs/json.h"

namespace vantra::handlers {

void onNetworkUpdate(const store::Handle<store::DesiredState>& desired,
                     const transport::Event& ev) {
    auto patch =
        decodeMessage<specs::NetworkSpecPatch>(ev, kNetworkUpdate, dispatch::kAckNetworkUpdated);
    // A null result ends the handler with no ack from this function; decodeMessage receives the
    // ack name for that case.
    if (!patch) return;
    if (!desired) {
        const std::string text = "desired handle not initialized; dropping network:update";
        orso::logf("%s", text);
        dispatch::SendAck(dispatch::kAckNetworkUpdated, patch->MsgID, false, orso::Error(text));
        return;
    }
    // A message without "ops" carries an empty operation list.
    const std::string opsText = patch->Ops ? formatRawJSON(maskPatchSecrets(*patch->Ops)) : "";
    orso::logf("%s received: msg_id=%s config_id=%s from_gen=%d to_gen=%d ops=%s", kNetworkUpdate,
               patch->MsgID, patch->ConfigID, patch->FromGeneration, patch->ToGeneration, opsText);
    // From here exactly one ack is sent, carrying err when the patch failed.
    const orso::Error err = applyNetworkSpecPatch(desired, *patch);
    if (err) {
        orso::logf("%s apply failed: cfg=%s msg=%s err=%v", kNetworkUpdate, patch->ConfigID,
                   patch->MsgID, err);
    }
    dispatch::SendAck(dispatch::kAckNetworkUpdated, patch->MsgID, !err, err);
}

orso::Error applyNetworkSpecPatch(const store::Handle<store::DesiredState>& desired,
                                  const specs::NetworkSpecPatch& patch) {
    if (!desired) return orso::Error("desired handle is not initialized");
    // Keys of the network before and after the patch, to keep them out of the error text.
    std::set<std::string> secrets;
    // The check and the write happen in one Update, so two patches against the same generation
    // cannot both succeed.
    auto [_, err] = desired.Update([&patch, &secrets](store::DesiredState& d) {
        // Keys of the network before the patch, so an error quoting an old key is masked too.
        collectSecrets(d.Networks, secrets);
        specs::NetworkSpec current = desiredStateToSpec(d);
        // from_gen 0 or below skips the check; otherwise the stored generation must equal it after
        // the same widening used to store it, e.g. from_gen 7 against stored 8 fails with have=8
        // want=7.
        if (patch.FromGeneration > 0 && d.Gen != sectionGen(patch.FromGeneration)) {
            return orso::errorf("generation mismatch: have=%d want=%d", d.Gen,
                                patch.FromGeneration);
        }
        if (patch.Ops) {
            // A failure returns before d is written, so the stored network and generation stay as
            // they were.
            auto next = applySpecOps(current, compactJSON(*patch.Ops));
            if (!next) return next.error();
            current = *std::move(next);
        }
        collectSecrets(current, secrets);
        // cloneNetworkSpec fills an empty interface Name with its map key, so an added wg1 with
        // if_name "" is stored with Name wg1.
        d.Networks = cloneNetworkSpec(current);
        // to_gen is taken as given, even when it is lower than the old generation.
        d.Gen = sectionGen(patch.ToGeneration);
        d.UpdatedAt = orso::Time::now();
        return orso::Error();
    });
    // Every collected key found in the error text becomes the mask; a success passes through
    // unchanged.
    return maskErrorSecrets(err, secrets);
}

orso::Result<specs::NetworkSpec> applySpecOps(const specs::NetworkSpec& spec,
                                              std::string_view ops) {
    // Surrounding whitespace is trimmed so that " [ ] " and " null " are handled like their bare
    // forms.
    while (!ops.empty() && std::isspace(static_cast<unsigned char>(ops.front()))) {
        ops.remove_prefix(1);
    }
    while (!ops.empty() && std::isspace(static_cast<unsigned char>(ops.back()))) {
        ops.remove_suffix(1);
    }
    // An empty or null operation list returns the spec unchanged; the caller still moves the
    // generation.
    if (ops.empty() || ops == "null") return spec;

    // The spec becomes JSON so the generic applier can work on it, and the patched JSON must
    // decode back into a NetworkSpec, which is where a wrong type such as a string listen_port is
    // refused.
    const specs::Json doc = spec;
    auto patch = jsonpatch::DecodePatch(ops);
    if (!patch) return orso::errorf("decode patch: %w", patch.error());
    auto patched = jsonpatch::ApplyPatch(doc, *patch);
    if (!patched) return orso::errorf("apply patch: %w", patched.error());
    auto out = specs::Unmarshal<specs::NetworkSpec>(compactJSON(*patched));
    if (!out) return orso::errorf("unmarshal patched spec: %w", out.error());
    return out;
}

}  // namespace vantra::handlers
