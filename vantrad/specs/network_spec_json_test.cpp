/*
 * Tests the JSON binding of the network and message types: decoding of every member, key order and
 * omission when encoding, the fallback to the legacy layout, error texts worded as Go's decoder
 * words them, case-insensitive key matching with its non-ASCII folds, and null handling. They also
 * check that copies of a spec change independently and how specs and acknowledgements print. Most
 * cases decode through the Unmarshal specialisations and encode through Json's conversion, which
 * calls the to_json overloads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orso/format.h"
#include "specs/json.h"

namespace vantra::specs {
namespace {

using namespace std::chrono_literals;

// Records a decode failure without stopping the test and then returns a default value, so the
// later checks still run and report.
template <class T>
T mustDecode(const std::string& text) {
    auto v = Unmarshal<T>(text);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *std::move(v) : T{};
}

// Converts through the to_json overloads and dumps compactly, with no spaces, so that expected
// texts can be compared whole.
template <class T>
std::string encode(const T& v) {
    return Json(v).dump();
}

// Every member is given a non-empty value, so nothing is left out on encoding; the keepalive of
// 25000000000 nanoseconds is 25s.
const char* kFullMessage = R"({
  "spec": "vantra.network.v1", "msg_id": "m-1", "config_id": "c-9", "gen": 7,
  "desired": {
    "interfaces": {
      "wg0": {
        "if_name": "wg0", "source_if": "wan", "listen_port": 51820, "private_key": "PRIV",
        "addresses": ["10.8.0.1/24", "fd00::1/64"], "replace_peers": true, "metric": 20,
        "peers": {
          "site-a": {"public_key": "PUB-A", "preshared_key": "PSK", "endpoint": "1.2.3.4:51820",
                     "allowed_ips": ["10.8.0.2/32"], "persistent_keepalive": 25000000000,
                     "description": "site-a"}
        }
      }
    },
    "traffic_policies": {
      "web": {"name": "web", "src": ["lan"], "dst": ["0.0.0.0/0"], "mac_enforcement": 1,
              "priority": 5, "hosts": ["h1"], "paths": [{"if_name": "wg0", "metric": 0}]}
    },
    "hosts": {"h1": {"description": "printer", "ipaddress": "192.168.1.9",
                     "macaddress": "00:11:22:33:44:55"}},
    "host_groups": {"g1": ["h1"]}
  }
})";

TEST(VantraNetworkSpec, DecodesEveryMemberOfTheCurrentLayout) {
    const auto m = mustDecode<VantraNetworkSpec>(kFullMessage);
    EXPECT_EQ(m.Spec, "vantra.network.v1");
    EXPECT_EQ(m.MsgID, "m-1");
    EXPECT_EQ(m.ConfigID, "c-9");
    EXPECT_EQ(m.Generation, 7);
    const auto& wg0 = m.Desired.Interfaces.at("wg0");
    EXPECT_EQ(wg0.Name, "wg0");
    EXPECT_EQ(wg0.SourceInterface, "wan");
    EXPECT_EQ(wg0.ListenPort, 51820);
    EXPECT_EQ(wg0.PrivateKey, "PRIV");
    EXPECT_EQ(wg0.Addresses, (std::vector<NetworkAddrCidr>{"10.8.0.1/24", "fd00::1/64"}));
    EXPECT_TRUE(wg0.ReplacePeers);
    EXPECT_EQ(wg0.Metric, 20);
    const auto& peer = wg0.Peers.at("site-a");
    EXPECT_EQ(peer,
              (NetworkPeerSpec{"PUB-A", "PSK", "1.2.3.4:51820", {"10.8.0.2/32"}, 25s, "site-a"}));
    EXPECT_EQ(m.Desired.TrafficPolicies.at("web"),
              (TrafficPolicySpec{"web", {"lan"}, {"0.0.0.0/0"}, 1, 5, {"h1"}, {{"wg0", 0}}}));
    EXPECT_EQ(m.Desired.Hosts.at("h1"), (HostSpec{"printer", "192.168.1.9", "00:11:22:33:44:55"}));
    EXPECT_EQ(m.Desired.HostGroups.at("g1"), std::vector<std::string>{"h1"});
}

// The written key order follows the record tables, not the input: the input gives "metric" before
// "peers" on wg0, but the output puts "peers" first. Decoding the output must give back an equal
// value.
TEST(VantraNetworkSpec, WritesKeysInOrderAndReadsBackTheSame) {
    const auto m = mustDecode<VantraNetworkSpec>(kFullMessage);
    const std::string text = encode(m);
    EXPECT_EQ(
        text,
        R"({"spec":"vantra.network.v1","msg_id":"m-1","config_id":"c-9","gen":7,"desired":{)"
        R"("interfaces":{"wg0":{"if_name":"wg0","source_if":"wan","listen_port":51820,)"
        R"("private_key":"PRIV","addresses":["10.8.0.1/24","fd00::1/64"],"replace_peers":true,)"
        R"("peers":{"site-a":{"public_key":"PUB-A","preshared_key":"PSK",)"
        R"("endpoint":"1.2.3.4:51820","allowed_ips":["10.8.0.2/32"],)"
        R"("persistent_keepalive":25000000000,"description":"site-a"}},"metric":20}},)"
        R"("traffic_policies":{"web":{"name":"web","src":["lan"],"dst":["0.0.0.0/0"],)"
        R"("mac_enforcement":1,"priority":5,"hosts":["h1"],"paths":[{"if_name":"wg0","metric":0}]}},)"
        R"("hosts":{"h1":{"description":"printer","ipaddress":"192.168.1.9",)"
        R"("macaddress":"00:11:22:33:44:55"}},"host_groups":{"g1":["h1"]}}})");
    EXPECT_EQ(mustDecode<VantraNetworkSpec>(text), m);
}

// Empty members with an omission mark are left out; the peer's keepalive and description and
// the interface's name and key are always written; a set listen port of 0 is written.
TEST(NetworkSpec, LeavesOutEmptyMembers) {
    // Indexing creates the interface and the peer, so every other member keeps its default. Only
    // the members without an omission mark are written.
    NetworkSpec spec;
    spec.Interfaces["wg0"].Peers["p"].PublicKey = "K";
    EXPECT_EQ(encode(spec), R"({"interfaces":{"wg0":{"if_name":"","private_key":"","peers":{"p":)"
                            R"({"public_key":"K","persistent_keepalive":0,"description":""}}}}})");
    spec.Interfaces["wg0"].ListenPort = 0;
    EXPECT_EQ(Json(spec)["interfaces"]["wg0"]["listen_port"], 0);
    // An empty spec still carries its interfaces map, while HostSpec, whose members all carry the
    // mark, encodes as an empty object.
    EXPECT_EQ(encode(NetworkSpec()), R"({"interfaces":{}})");
    EXPECT_EQ(encode(PathSpec()), R"({"if_name":"","metric":0})");
    EXPECT_EQ(encode(HostSpec()), "{}");
    EXPECT_EQ(encode(TrafficPolicySpec()), R"({"name":""})");
}

// An empty interfaces object still counts as the current layout, so the traffic policies beside it
// are kept.
TEST(VantraNetworkSpec, EmptyInterfacesObjectIsTheCurrentLayout) {
    const auto m = mustDecode<VantraNetworkSpec>(
        R"({"msg_id":"m","desired":{"interfaces":{},"traffic_policies":{"web":{"name":"web"}}}})");
    EXPECT_TRUE(m.Desired.Interfaces.empty());
    EXPECT_EQ(m.Desired.TrafficPolicies.at("web").Name, "web");
}

// Without an interfaces object the message is read in the legacy layout: the header stays, the
// rest of "desired" is dropped.
TEST(VantraNetworkSpec, MissingOrNullInterfacesIsReadAsLegacy) {
    // The three cases are desired without interfaces, interfaces set to null, and desired itself
    // null. Each decodes in the current layout, but none has an interfaces object.
    for (const char* desired : {R"({"traffic_policies":{"web":{"name":"web"}}})",
                                R"({"interfaces":null,"hosts":{"h":{}}})", "null"}) {
        const auto m = mustDecode<VantraNetworkSpec>(
            std::string(R"({"spec":"s","msg_id":"m","config_id":"c","gen":3,"desired":)") +
            desired + "}");
        // Only the header survives; Desired compares equal to an empty spec.
        EXPECT_EQ(m, (VantraNetworkSpec{"s", "m", "c", 3, {}})) << desired;
    }
}

TEST(VantraNetworkSpec, NeitherLayoutGivesTheLegacyError) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Each text fails in both layouts: an interfaces object the legacy layout wants as an array, a
    // gen one past the int32 range, an array layout whose keepalive is a string, and a top-level
    // array.
    const Case cases[] = {
        {R"({"desired":{"interfaces":{"wg0":{"peers":{"p":{"persistent_keepalive":"25s"}}}}}})",
         "json: cannot unmarshal object into Go struct field LegacyNetworkSpec.desired.interfaces "
         "of type []specs.LegacyInterfaceSpec"},
        {R"({"gen":2147483648,"desired":{"interfaces":{}}})",
         "json: cannot unmarshal number 2147483648 into Go struct field "
         "LegacyVantraNetworkSpec.gen of type int"},
        {R"({"desired":{"interfaces":[{"peers":[{"persistent_keepalive":"25s"}]}]}})",
         "json: cannot unmarshal string into Go struct field "
         "LegacyPeerSpec.desired.interfaces.peers.persistent_keepalive of type time.Duration"},
        {"[]", "json: cannot unmarshal array into Go value of type specs.LegacyVantraNetworkSpec"},
    };
    for (const auto& c : cases) {
        // The legacy error message is expected, not the current-layout one.
        EXPECT_EQ(Unmarshal<VantraNetworkSpec>(c.text).error().message(), c.want) << c.text;
    }
}

TEST(Unmarshal, SyntaxErrorsAreErrors) {
    // Empty text, an unclosed object, a trailing comma, text after the value, a cut-off literal,
    // and a number beyond a double must all fail to parse.
    for (const char* text : {"", "{", R"({"gen":1,})", "{} x", "nul", R"({"gen":1e400})"}) {
        const auto err = Unmarshal<VantraNetworkSpec>(text).error();
        EXPECT_TRUE(err) << text;
        // Parse strips the library's bracketed exception tag from the message.
        EXPECT_FALSE(err.message().starts_with("[json.exception")) << err.message();
    }
}

TEST(Unmarshal, KeepaliveIsIntegerNanoseconds) {
    const auto p = mustDecode<NetworkPeerSpec>(R"({"persistent_keepalive":25000000000})");
    EXPECT_EQ(p.PersistentKeepAlive, 25s);
    // Formatting with %v shows the duration in seconds, not as a raw count.
    EXPECT_EQ(orso::format("%v", p.PersistentKeepAlive), "25s");
}

// Type mismatches name the value, the path of keys and the member's type.
TEST(Unmarshal, TypeMismatchesAreErrors) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {R"({"interfaces":{"wg0":{"peers":{"p":{"persistent_keepalive":"25s"}}}}})",
         "json: cannot unmarshal string into Go struct field "
         "NetworkPeerSpec.interfaces.peers.persistent_keepalive of type time.Duration"},
        {R"({"interfaces":{"wg0":{"if_name":5}}})",
         "json: cannot unmarshal number into Go struct field InterfaceSpec.interfaces.if_name "
         "of type string"},
        {R"({"interfaces":{"wg0":{"listen_port":1.5}}})",
         "json: cannot unmarshal number 1.5 into Go struct field "
         "InterfaceSpec.interfaces.listen_port of type int"},
        {R"({"interfaces":{"wg0":{"metric":-2147483649}}})",
         "json: cannot unmarshal number -2147483649 into Go struct field "
         "InterfaceSpec.interfaces.metric of type int"},
        {R"({"interfaces":{"wg0":{"replace_peers":"yes"}}})",
         "json: cannot unmarshal string into Go struct field "
         "InterfaceSpec.interfaces.replace_peers of type bool"},
        {R"({"interfaces":{"wg0":{"addresses":"10.0.0.1/24"}}})",
         "json: cannot unmarshal string into Go struct field InterfaceSpec.interfaces.addresses "
         "of type []string"},
        {R"({"interfaces":[]})",
         "json: cannot unmarshal array into Go struct field NetworkSpec.interfaces of type "
         "map[string]specs.InterfaceSpec"},
        {R"({"interfaces":{"wg0":true}})",
         "json: cannot unmarshal bool into Go struct field NetworkSpec.interfaces of type "
         "specs.InterfaceSpec"},
        {R"({"host_groups":{"g":[1]}})",
         "json: cannot unmarshal number into Go struct field NetworkSpec.host_groups of type "
         "string"},
        {R"({"traffic_policies":{"t":{"paths":[{"metric":"1"}]}}})",
         "json: cannot unmarshal string into Go struct field "
         "PathSpec.traffic_policies.paths.metric of type int"},
        {R"("x")", "json: cannot unmarshal string into Go value of type specs.NetworkSpec"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Unmarshal<NetworkSpec>(c.text).error().message(), c.want) << c.text;
    }
}

TEST(Unmarshal, FollowsGoKeyMatchingAndNulls) {
    // Checks case-insensitive keys, the Kelvin sign folding to a letter, unknown keys skipped
    // whatever their depth, and repeated keys.
    const auto spec = mustDecode<NetworkSpec>(R"({
        "Interfaces": {"wg0": {
            "IF_NAME": "wg0", "Private_\u212Aey": "PRIV", "unknown": {"deep": [1, 2]},
            "listen_port": null, "peers": null, "metric": 1, "metric": 9,
            "addresses": ["10.0.0.1/24"], "addresses": null
        }},
        "hosts": {"h": {"ipaddress": "1.2.3.4", "IPADDRESS": "5.6.7.8"}}
    })");
    const auto& wg0 = spec.Interfaces.at("wg0");
    EXPECT_EQ(wg0.Name, "wg0");
    EXPECT_EQ(wg0.PrivateKey, "PRIV");  // the Kelvin sign folds to k
    // A null listen port leaves the optional unset, and null peers leave the map empty.
    EXPECT_FALSE(wg0.ListenPort);
    EXPECT_TRUE(wg0.Peers.empty());
    EXPECT_EQ(wg0.Metric, 9);            // a repeated key keeps its last value
    EXPECT_TRUE(wg0.Addresses.empty());  // null clears a list
    // "IPADDRESS" comes after "ipaddress", matches the same member, and so overrides it.
    EXPECT_EQ(spec.Hosts.at("h").IPAddress, "5.6.7.8");
    EXPECT_EQ(mustDecode<NetworkSpec>(R"({"interfaces":{"wg0":{"if_name":"a b"}}})")
                  .Interfaces.at("wg0")
                  .Name,
              "a b");
    // Keys that differ by more than case match nothing and are skipped, leaving a default
    // HostSpec.
    EXPECT_EQ(mustDecode<HostSpec>(R"({"ipaddresses":"x","ip_address":"y"})"), HostSpec());
}

// Two keys naming one record member read into the same value, as Go does: the second adds to
// what the first read instead of replacing it.
TEST(Unmarshal, AMemberReadTwiceKeepsWhatTheFirstKeyRead) {
    // "spec" and "SPEC" both match the Spec member. The first fills hosts a and host group g; the
    // second adds interface wg0 and host b without clearing either.
    const auto d = mustDecode<DraftNetworkSpec>(R"({
        "spec": {"hosts": {"a": {"ipaddress": "1.1.1.1"}}, "host_groups": {"g": ["a"]}},
        "SPEC": {"interfaces": {"wg0": {"if_name": "wg0"}}, "hosts": {"b": {}}}
    })");
    EXPECT_EQ(d.Spec.Interfaces.size(), 1u);
    EXPECT_EQ(d.Spec.Hosts.at("a").IPAddress, "1.1.1.1");
    EXPECT_TRUE(d.Spec.Hosts.contains("b"));
    EXPECT_EQ(d.Spec.HostGroups.size(), 1u);
}

TEST(NetworkSpecPatch, KeepsOpsUndecoded) {
    const auto p =
        mustDecode<NetworkSpecPatch>(R"({"msg_id":"m","config_id":"c","from_gen":7,"to_gen":8,)"
                                     R"("ops":[{"op":"add","path":"/hosts","value":{}}]})");
    EXPECT_EQ(p.FromGeneration, 7);
    EXPECT_EQ(p.ToGeneration, 8);
    // The operation list is kept byte for byte as JSON, with no check of its content.
    ASSERT_TRUE(p.Ops);
    EXPECT_EQ(p.Ops->dump(), R"([{"op":"add","path":"/hosts","value":{}}])");

    // A missing "ops" leaves the optional empty, while "ops":null engages it with a JSON null.
    EXPECT_FALSE(mustDecode<NetworkSpecPatch>(R"({"msg_id":"m"})").Ops);
    const auto nullOps = mustDecode<NetworkSpecPatch>(R"({"ops":null})");
    ASSERT_TRUE(nullOps.Ops);
    EXPECT_TRUE(nullOps.Ops->is_null());
    // A null document leaves the patch at its defaults.
    EXPECT_EQ(mustDecode<NetworkSpecPatch>("null"), NetworkSpecPatch());
}

TEST(Ack, ErrorKeyOnlyWhenThereIsAnError) {
    // A successful acknowledgement, with no error text, has no "error" key.
    EXPECT_EQ(encode(Ack{"m-17", true, ""}), R"({"msg_id":"m-17","success":true})");
    EXPECT_EQ(encode(AckNetworkUpdated{"m1", false, "boom"}),
              R"({"msg_id":"m1","success":false,"error":"boom"})");
    // The field-named format prints every member, the empty Error included.
    EXPECT_EQ(orso::format("%+v", AckNetworkColdStart{"m-17", true, ""}),
              "{MsgID:m-17 Success:true Error:}");
}

TEST(DraftNetworkSpec, IsCarriedAsJson) {
    DraftNetworkSpec d{"replace", {}};
    d.Spec.Hosts["h"].IPAddress = "1.2.3.4";
    // An empty interfaces map is still written inside the draft spec, but empty traffic policies
    // and host groups are not.
    EXPECT_EQ(
        encode(d),
        R"({"action":"replace","spec":{"interfaces":{},"hosts":{"h":{"ipaddress":"1.2.3.4"}}}})");
    // Decoding what was written must give back the same draft.
    EXPECT_EQ(mustDecode<DraftNetworkSpec>(encode(d)), d);
}

TEST(NetworkSpec, CopiesChangeIndependently) {
    const auto m = mustDecode<VantraNetworkSpec>(kFullMessage);
    // The copy shares its peer entries with the original, since the peers are a shared map.
    NetworkSpec copy = m.Desired;
    // The non-const at on the copy's peers makes those entries the copy's own before the push, so
    // the original keeps one allowed address.
    copy.Interfaces.at("wg0").Peers.at("site-a").AllowedIPs.push_back("10.9.0.0/16");
    // Host groups are a plain map and are copied whole, so clearing them in the copy leaves the
    // original's group intact.
    copy.HostGroups.at("g1").clear();
    EXPECT_EQ(m.Desired.Interfaces.at("wg0").Peers.at("site-a").AllowedIPs.size(), 1u);
    EXPECT_EQ(m.Desired.HostGroups.at("g1").size(), 1u);
}

TEST(NetworkSpec, PrintsWithFieldNames) {
    VantraNetworkSpec m;
    m.MsgID = "m";
    auto& wg0 = m.Desired.Interfaces["wg0"];
    wg0.Name = "wg0";
    wg0.ListenPort = 51820;
    wg0.Peers["p"].PersistentKeepAlive = 25s;
    // Durations print as 25s, empty lists as [], empty maps as map[], and a set listen port prints
    // as its number.
    EXPECT_EQ(orso::format("%+v", m),
              "{Spec: MsgID:m ConfigID: Generation:0 Desired:{Interfaces:map[wg0:{Name:wg0 "
              "SourceInterface: ListenPort:51820 PrivateKey: Addresses:[] ReplacePeers:false "
              "Peers:map[p:{PublicKey: PreSharedKey: Endpoint: AllowedIPs:[] "
              "PersistentKeepAlive:25s Description:}] Metric:0}] TrafficPolicies:map[] "
              "Hosts:map[] HostGroups:map[]}}");
}

}  // namespace
}  // namespace vantra::specs
