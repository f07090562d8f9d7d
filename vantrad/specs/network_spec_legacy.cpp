/*
 * Decodes messages in the legacy JSON layout and rebuilds them in the current one. Four
 * recordTable overloads, chosen by std::type_identity, pair each JSON key with a member of the
 * peer, interface, network and message structs. decodeLegacy fills the message through
 * json_decode::decode, and convertLegacyToNew turns the interface and peer arrays into maps keyed
 * by name.
 */
#include "network_spec_legacy.h"

#include "specs/json_decode.h"

namespace vantra::specs {

// persistent_keepalive is read as nanoseconds: the tests give 25000000000 and expect 25s.
constexpr auto recordTable(std::type_identity<LegacyPeerSpec>) {
    using P = LegacyPeerSpec;
    return JsonRecord(
        "LegacyPeerSpec", Key("public_key", &P::PublicKey), Key("preshared_key", &P::PreSharedKey),
        Key("endpoint", &P::Endpoint), Key("allowed_ips", &P::AllowedIPs),
        Key("persistent_keepalive", &P::PersistentKeepAlive), Key("description", &P::Description));
}

constexpr auto recordTable(std::type_identity<LegacyInterfaceSpec>) {
    using I = LegacyInterfaceSpec;
    return JsonRecord("LegacyInterfaceSpec", Key("if_name", &I::Name),
                      Key("source_if", &I::SourceInterface), Key("listen_port", &I::ListenPort),
                      Key("private_key", &I::PrivateKey), Key("addresses", &I::Addresses),
                      Key("replace_peers", &I::ReplacePeers), Key("peers", &I::Peers));
}

constexpr auto recordTable(std::type_identity<LegacyNetworkSpec>) {
    return JsonRecord("LegacyNetworkSpec", Key("interfaces", &LegacyNetworkSpec::Interfaces));
}

constexpr auto recordTable(std::type_identity<LegacyVantraNetworkSpec>) {
    using V = LegacyVantraNetworkSpec;
    return JsonRecord("LegacyVantraNetworkSpec", Key("spec", &V::Spec), Key("msg_id", &V::MsgID),
                      Key("config_id", &V::ConfigID), Key("gen", &V::Generation),
                      Key("desired", &V::Desired));
}

orso::Result<LegacyVantraNetworkSpec> decodeLegacy(const Json& doc) {
    LegacyVantraNetworkSpec out;
    // On error the half-filled out is dropped and only the error is returned.
    if (auto err = json_decode::decode(doc, out, {})) return err;
    return out;
}

VantraNetworkSpec convertLegacyToNew(const LegacyVantraNetworkSpec& legacy) {
    VantraNetworkSpec out;
    out.Spec = legacy.Spec;
    out.MsgID = legacy.MsgID;
    out.ConfigID = legacy.ConfigID;
    out.Generation = legacy.Generation;
    // insert_or_assign lets a later interface of one name replace an earlier one: wg0 with key B,
    // then wg0 with key C, leaves C.
    for (const auto& li : legacy.Desired.Interfaces) {
        if (li.Name.empty()) continue;
        InterfaceSpec spec;
        spec.Name = li.Name;
        spec.SourceInterface = li.SourceInterface;
        spec.ListenPort = li.ListenPort;
        spec.PrivateKey = li.PrivateKey;
        spec.Addresses = li.Addresses;
        spec.ReplacePeers = li.ReplacePeers;
        for (const auto& lp : li.Peers) {
            // Example: K2 described as site-a is stored under site-a, while K1 without a
            // description is stored under K1.
            const std::string& key = lp.Description.empty() ? lp.PublicKey : lp.Description;
            if (key.empty()) continue;
            spec.Peers.insert_or_assign(
                key, NetworkPeerSpec{lp.PublicKey, lp.PreSharedKey, lp.Endpoint, lp.AllowedIPs,
                                     lp.PersistentKeepAlive, lp.Description});
        }
        // Members the legacy layout lacks keep the defaults they got when spec was constructed.
        out.Desired.Interfaces.insert_or_assign(li.Name, std::move(spec));
    }
    return out;
}

}  // namespace vantra::specs
