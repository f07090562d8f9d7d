/*
 * Binds each network and message type to a JSON record table and builds encoding and decoding on
 * those tables. Each recordTable gives a type's record name and its members in writing order, each
 * under its key, and KeyOmitEmpty marks members left out of the output when empty. The to_json
 * overloads write through EncodeRecord, and Unmarshal parses text and then decodes it into a
 * value-initialised object. The network message alone is read twice: in the current layout first,
 * then in the legacy layout when that fails or finds no interfaces object, and the legacy reader's
 * result or error is what the caller gets.
 */
#include "specs/json.h"
#include "specs/json_decode.h"
#include "network_spec_legacy.h"

namespace vantra::specs {

// Only the public key, the keepalive and the description are always written; the keepalive is
// carried as integer nanoseconds, so 25s is written as 25000000000.
constexpr auto recordTable(std::type_identity<NetworkPeerSpec>) {
    using P = NetworkPeerSpec;
    return JsonRecord(
        "NetworkPeerSpec", Key("public_key", &P::PublicKey),
        KeyOmitEmpty("preshared_key", &P::PreSharedKey), KeyOmitEmpty("endpoint", &P::Endpoint),
        KeyOmitEmpty("allowed_ips", &P::AllowedIPs),
        Key("persistent_keepalive", &P::PersistentKeepAlive), Key("description", &P::Description));
}

// The name and the private key are always written. The optional listen port is written whenever it
// is set, even to 0, and the peers map is left out when empty.
constexpr auto recordTable(std::type_identity<InterfaceSpec>) {
    using I = InterfaceSpec;
    return JsonRecord(
        "InterfaceSpec", Key("if_name", &I::Name), KeyOmitEmpty("source_if", &I::SourceInterface),
        KeyOmitEmpty("listen_port", &I::ListenPort), Key("private_key", &I::PrivateKey),
        KeyOmitEmpty("addresses", &I::Addresses), KeyOmitEmpty("replace_peers", &I::ReplacePeers),
        KeyOmitEmpty("peers", &I::Peers), KeyOmitEmpty("metric", &I::Metric));
}

constexpr auto recordTable(std::type_identity<PathSpec>) {
    return JsonRecord("PathSpec", Key("if_name", &PathSpec::IfName),
                      Key("metric", &PathSpec::Metric));
}

constexpr auto recordTable(std::type_identity<TrafficPolicySpec>) {
    using T = TrafficPolicySpec;
    return JsonRecord("TrafficPolicySpec", Key("name", &T::Name), KeyOmitEmpty("src", &T::Src),
                      KeyOmitEmpty("dst", &T::Dst),
                      KeyOmitEmpty("mac_enforcement", &T::MacEnforcement),
                      KeyOmitEmpty("priority", &T::Priority), KeyOmitEmpty("hosts", &T::Hosts),
                      KeyOmitEmpty("paths", &T::Paths));
}

constexpr auto recordTable(std::type_identity<HostSpec>) {
    return JsonRecord("HostSpec", KeyOmitEmpty("description", &HostSpec::Description),
                      KeyOmitEmpty("ipaddress", &HostSpec::IPAddress),
                      KeyOmitEmpty("macaddress", &HostSpec::MacAddress));
}

// Interfaces are always written, so an empty spec encodes as {"interfaces":{}}; the other three
// maps are left out when empty.
constexpr auto recordTable(std::type_identity<NetworkSpec>) {
    using N = NetworkSpec;
    return JsonRecord("NetworkSpec", Key("interfaces", &N::Interfaces),
                      KeyOmitEmpty("traffic_policies", &N::TrafficPolicies),
                      KeyOmitEmpty("hosts", &N::Hosts),
                      KeyOmitEmpty("host_groups", &N::HostGroups));
}

constexpr auto recordTable(std::type_identity<VantraNetworkSpec>) {
    using V = VantraNetworkSpec;
    return JsonRecord("VantraNetworkSpec", Key("spec", &V::Spec), Key("msg_id", &V::MsgID),
                      Key("config_id", &V::ConfigID), Key("gen", &V::Generation),
                      Key("desired", &V::Desired));
}

// When decoding, the optional keeps apart a message without "ops" (nothing) from one whose "ops"
// is null (a JSON null).
constexpr auto recordTable(std::type_identity<NetworkSpecPatch>) {
    using P = NetworkSpecPatch;
    return JsonRecord("NetworkSpecPatch", Key("msg_id", &P::MsgID), Key("config_id", &P::ConfigID),
                      Key("from_gen", &P::FromGeneration), Key("to_gen", &P::ToGeneration),
                      Key("ops", &P::Ops));
}

// The error text is written only when it is non-empty, so a successful acknowledgement carries
// just msg_id and success.
constexpr auto recordTable(std::type_identity<Ack>) {
    return JsonRecord("Ack", Key("msg_id", &Ack::MsgID), Key("success", &Ack::Success),
                      KeyOmitEmpty("error", &Ack::Error));
}

constexpr auto recordTable(std::type_identity<DraftNetworkSpec>) {
    return JsonRecord("DraftNetworkSpec", Key("action", &DraftNetworkSpec::Action),
                      Key("spec", &DraftNetworkSpec::Spec));
}

void to_json(Json& j, const NetworkPeerSpec& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const InterfaceSpec& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const PathSpec& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const TrafficPolicySpec& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const HostSpec& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const NetworkSpec& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const VantraNetworkSpec& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const NetworkSpecPatch& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const Ack& v) {
    EncodeRecord(j, v);
}
void to_json(Json& j, const DraftNetworkSpec& v) {
    EncodeRecord(j, v);
}

// Decodes through the NetworkSpec record table; at carries the record name and the key path that a
// type error message reports.
orso::Error DecodeJSON(const Json& v, NetworkSpec& out, const json_decode::Context& at) {
    return json_decode::decodeRecord(v, out, at);
}

// Returns the parse error or the first decode error, already worded, and otherwise the decoded
// value. The network message type is left out of the instantiations below because it has its own
// specialisation.
template <class T>
orso::Result<T> Unmarshal(std::string_view text) {
    auto doc = json_decode::Parse(text);
    if (!doc) return doc.error();
    T out{};
    if (auto err = json_decode::decode(*doc, out, {})) return err;
    return out;
}

template orso::Result<NetworkPeerSpec> Unmarshal<NetworkPeerSpec>(std::string_view);
template orso::Result<InterfaceSpec> Unmarshal<InterfaceSpec>(std::string_view);
template orso::Result<PathSpec> Unmarshal<PathSpec>(std::string_view);
template orso::Result<TrafficPolicySpec> Unmarshal<TrafficPolicySpec>(std::string_view);
template orso::Result<HostSpec> Unmarshal<HostSpec>(std::string_view);
template orso::Result<NetworkSpec> Unmarshal<NetworkSpec>(std::string_view);
template orso::Result<NetworkSpecPatch> Unmarshal<NetworkSpecPatch>(std::string_view);
template orso::Result<Ack> Unmarshal<Ack>(std::string_view);
template orso::Result<DraftNetworkSpec> Unmarshal<DraftNetworkSpec>(std::string_view);

namespace {

// True when reading doc fills the envelope's interfaces map, following the keys in the order a
// reader meets them: the last "interfaces" key met decides (an object makes the map, null
// removes it).
bool hasInterfacesObject(const Json& doc) {
    bool present = false;
    if (!doc.is_object()) return false;
    // Keys match as KeyMatches decides, so "Desired" or "INTERFACES" count too. A "desired" that
    // is not an object is skipped and leaves the answer as it was. Example:
    // {"desired":{"interfaces":{},"Interfaces":null}} gives false.
    for (const auto& [key, desired] : doc.items()) {
        if (!json_decode::KeyMatches(key, "desired") || !desired.is_object()) continue;
        for (const auto& [k, interfaces] : desired.items()) {
            if (json_decode::KeyMatches(k, "interfaces")) present = interfaces.is_object();
        }
    }
    return present;
}

}  // namespace

template <>
orso::Result<VantraNetworkSpec> Unmarshal<VantraNetworkSpec>(std::string_view text) {
    auto doc = json_decode::Parse(text);
    if (!doc) return doc.error();
    // A current-layout error only sends the message on to the legacy reader, whose error counts.
    VantraNetworkSpec out;
    // Both conditions are needed: a desired with no interfaces, or with null interfaces, decodes
    // cleanly yet belongs to the legacy layout. Example: gen 2147483648 with an empty interfaces
    // object fails here on the int range, and the error reported then names the legacy record.
    if (!json_decode::decode(*doc, out, {}) && hasInterfacesObject(*doc)) return out;

    // The legacy result is converted to the current types; a legacy decode error is returned in
    // place of the current-layout one.
    auto legacy = decodeLegacy(*doc);
    if (!legacy) return legacy.error();
    return convertLegacyToNew(*legacy);
}

}  // namespace vantra::specs
