/*
 * Maps each store record to a JSON table of key names and member pointers, which the specs encoder
 * and decoder walk: the to_json overloads hand a record to specs::EncodeRecord, and FromJSON hands
 * a SavedNetwork to the decoder. Each table is picked by a std::type_identity tag, so no record
 * has to be built to select it. The order of keys in a table is the order they are written in, as
 * the tests' expected strings show.
 */
#include "specs/json.h"
#include "specs/json_decode.h"
#include "store/records.h"

namespace vantra::store {

using specs::JsonRecord;
using specs::Key;
using specs::KeyOmitEmpty;

constexpr auto recordTable(std::type_identity<RuntimeConfig>) {
    using R = RuntimeConfig;
    // Gen and UpdatedAt come from Versioned but are listed last, so the written object ends with
    // them; every key here is written even when empty.
    return JsonRecord("RuntimeConfig", Key("sio_url", &R::SioURL), Key("mac_id", &R::MacID),
                      Key("tenant_id", &R::TenantID), Key("tls_skip_verify", &R::TLSSkipVerify),
                      Key("gen", &R::Gen), Key("updated_at", &R::UpdatedAt));
}

// One template serves DesiredState and RunningState; the Role tag changes nothing in the JSON, so
// both write the same text.
template <class Role>
constexpr auto recordTable(std::type_identity<NetworkState<Role>>) {
    using N = NetworkState<Role>;
    return JsonRecord("NetworkState", Key("gen", &N::Gen), Key("updated_at", &N::UpdatedAt),
                      Key("networks", &N::Networks));
}

constexpr auto recordTable(std::type_identity<PolicyPlan>) {
    using P = PolicyPlan;
    // if_name is always written; the KeyOmitEmpty fields drop out when zero or empty, so a plan
    // with only a name is written as {"if_name":...}.
    return JsonRecord("PolicyPlan", Key("if_name", &P::Interface),
                      KeyOmitEmpty("source_if", &P::SourceInterface),
                      KeyOmitEmpty("table_id", &P::TableID), KeyOmitEmpty("fwmark", &P::FWMark),
                      KeyOmitEmpty("rule_priority", &P::RulePriority),
                      KeyOmitEmpty("peer_routes", &P::PeerRoutes));
}

constexpr auto recordTable(std::type_identity<OverlayPolicyPlan>) {
    using P = OverlayPolicyPlan;
    return JsonRecord("OverlayPolicyPlan", Key("policy", &P::Policy), Key("path_if", &P::PathIF),
                      KeyOmitEmpty("table_id", &P::TableID), KeyOmitEmpty("fwmark", &P::FWMark),
                      KeyOmitEmpty("rule_priority", &P::RulePriority));
}

constexpr auto recordTable(std::type_identity<PlanState>) {
    using P = PlanState;
    // PolicySetKeep has no key, so it is never written; overlay_plans is left out while the map is
    // empty, but plans is written even when empty.
    return JsonRecord("PlanState", Key("gen", &P::Gen), Key("updated_at", &P::UpdatedAt),
                      Key("plans", &P::Plans), KeyOmitEmpty("overlay_plans", &P::OverlayPlans));
}

constexpr auto recordTable(std::type_identity<ObservedInterface>) {
    using O = ObservedInterface;
    // The health flags use Key, so false is still written; the plan fields and last_error use
    // KeyOmitEmpty and vanish when zero or empty.
    return JsonRecord("ObservedInterface", Key("if_name", &O::IfName),
                      KeyOmitEmpty("source_if", &O::SourceInterface),
                      KeyOmitEmpty("table_id", &O::TableID), KeyOmitEmpty("fwmark", &O::FWMark),
                      KeyOmitEmpty("rule_priority", &O::RulePriority), Key("link_up", &O::LinkUp),
                      Key("wg_healthy", &O::WGHealthy), Key("rule_ok", &O::RuleOK),
                      Key("default_route_ok", &O::DefaultRouteOK),
                      Key("peer_routes_ok", &O::PeerRoutesOK), Key("firewall_ok", &O::FirewallOK),
                      Key("last_probe", &O::LastProbe), KeyOmitEmpty("last_error", &O::LastError));
}

constexpr auto recordTable(std::type_identity<ObservedState>) {
    using O = ObservedState;
    return JsonRecord("ObservedState", Key("gen", &O::Gen), Key("updated_at", &O::UpdatedAt),
                      Key("interfaces", &O::Interfaces));
}

// The form that FromJSON reads back: the desired network and the plans of its interfaces, with no
// runtime or observed data.
constexpr auto recordTable(std::type_identity<SavedNetwork>) {
    return JsonRecord("SavedNetwork", Key("desired", &SavedNetwork::Desired),
                      Key("plans", &SavedNetwork::Plans));
}

void to_json(specs::Json& j, const RuntimeConfig& v) {
    specs::EncodeRecord(j, v);
}
void to_json(specs::Json& j, const DesiredState& v) {
    specs::EncodeRecord(j, v);
}
void to_json(specs::Json& j, const RunningState& v) {
    specs::EncodeRecord(j, v);
}
void to_json(specs::Json& j, const PolicyPlan& v) {
    specs::EncodeRecord(j, v);
}
void to_json(specs::Json& j, const OverlayPolicyPlan& v) {
    specs::EncodeRecord(j, v);
}
void to_json(specs::Json& j, const PlanState& v) {
    specs::EncodeRecord(j, v);
}
void to_json(specs::Json& j, const ObservedInterface& v) {
    specs::EncodeRecord(j, v);
}
void to_json(specs::Json& j, const ObservedState& v) {
    specs::EncodeRecord(j, v);
}
void to_json(specs::Json& j, const SavedNetwork& v) {
    specs::EncodeRecord(j, v);
}

// On a decode error the partly filled record is dropped, and only the error is returned.
orso::Result<SavedNetwork> FromJSON(const specs::Json& j) {
    SavedNetwork out;
    if (orso::Error err = specs::json_decode::decode(j, out, {})) return err;
    return out;
}

}  // namespace vantra::store
