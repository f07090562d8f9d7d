/*
 * Runs fixed answers of health.get and state.get, and a fake kernel reader, through interfaceNames
 * and statusDocument. Each test then checks one interface or one peer of the resulting document.
 * wg0 covers a peer found in the device and a peer that is not. wg1 covers an interface known only
 * from its health record and missing from the kernel. A last test checks that
 * handlers::maskSecretMembers hides secret members and keeps the others.
 */
#include "status.h"

#include <gtest/gtest.h>

#include "handlers/secrets.h"

namespace vantra::ctl {
namespace {

using rpc::Json;

// Shared by state() and wg0(): the device's hub peer carries no name, so this key is the only
// thing tying it to the network's hub peer.
constexpr const char* hubKey = "HUBHUBHUBHUBHUBHUBHUBHUBHUBHUBHUBHUBHUBHUBE=";
constexpr const char* farKey = "FARFARFARFARFARFARFARFARFARFARFARFARFARFARE=";

// health.get and state.get as the daemon answers them: wg0 running with two peers and checked,
// wg1 checked only (its network went away), the BFD session of hub up.
Json health() {
    // wg1 has no plan fields and no last_error, which its test expects back as null plan members
    // and an empty last_error.
    return Json::parse(R"({
      "bfd": {"wg0": {"hub": {"remote": "10.99.0.2", "since": "2026-01-01T10:00:00Z", "state": "up"}}},
      "observed": {"gen": 4, "interfaces": {
        "wg0": {"if_name": "wg0", "source_if": "wan", "table_id": 138, "fwmark": 459,
                "rule_priority": 87, "link_up": true, "wg_healthy": true, "rule_ok": true,
                "default_route_ok": true, "peer_routes_ok": false, "firewall_ok": true,
                "last_probe": "2026-01-01T10:00:05Z", "last_error": "peer routes missing"},
        "wg1": {"if_name": "wg1", "link_up": false, "wg_healthy": false, "rule_ok": false,
                "default_route_ok": false, "peer_routes_ok": false, "firewall_ok": false,
                "last_probe": "2026-01-01T10:00:04Z"}}}})");
}

Json state() {
    // The public keys are left empty in the text and set from the shared constants after parsing.
    Json s = Json::parse(R"({"desired": {}, "running": {"gen": 1, "networks": {"interfaces": {
      "wg0": {"if_name": "wg0", "private_key": "secret", "peers": {
        "hub": {"public_key": "", "endpoint": "198.51.100.6:51820",
                "allowed_ips": ["10.99.0.2/32", "192.168.20.0/24"]},
        "far": {"public_key": "", "endpoint": "198.51.100.9:51820",
                "allowed_ips": ["10.99.0.9/32", "192.168.99.0/24"]}}}}}}})");
    s["running"]["networks"]["interfaces"]["wg0"]["peers"]["hub"]["public_key"] = hubKey;
    s["running"]["networks"]["interfaces"]["wg0"]["peers"]["far"]["public_key"] = farKey;
    return s;
}

// A bad CIDR fails the test but still returns a default prefix, so the fake kernel view can be
// built.
net::Prefix prefix(const char* text) {
    auto p = net::ParseCIDR(text);
    EXPECT_TRUE(p) << text;
    return p ? *p : net::Prefix{};
}

// wg0 up with hub in the device (heard from another address) and far not; the routes of hub's
// two networks and of far's host address installed.
KernelInterface wg0() {
    // wg0 exists and is up in the kernel, so its link reads "up".
    KernelInterface k;
    k.Exists = k.Up = true;
    net::WGDevice d;
    d.listen_port = 51820;
    d.fwmark = 459;
    net::WGPeer hub;
    auto key = net::ParseKey(hubKey);
    EXPECT_TRUE(key);
    if (key) hub.public_key = *key;
    // This endpoint differs from the network's endpoint for hub, so the test shows that the
    // device's endpoint is reported for a peer found in the device.
    auto ip = net::ParseIP("203.0.113.7");
    EXPECT_TRUE(ip);
    net::Endpoint e;
    if (ip) e.ip = *ip;
    e.port = 40000;
    hub.endpoint = e;
    // Seconds since the epoch; the document reports this as latest_handshake in RFC 3339.
    hub.last_handshake = std::chrono::system_clock::time_point(std::chrono::seconds(1767261600));
    hub.rx_bytes = 4412;
    hub.tx_bytes = 4596;
    d.peers.push_back(hub);
    k.Device = d;
    // far's LAN prefix is left out, so it shows as "withdrawn" while far's host prefix shows as
    // "installed".
    k.Routes = {prefix("10.99.0.2/32"), prefix("192.168.20.0/24"), prefix("10.99.0.9/32")};
    return k;
}

// A fixed now makes "time" predictable. Every name but wg0 reads as absent from the kernel with a
// read error, which wg1 then reports as kernel_error.
Json document() {
    orso::Time now;
    EXPECT_TRUE(orso::parse_rfc3339nano("2026-01-01T10:00:07Z", now));
    return statusDocument(
        interfaceNames(health(), state()), health(), state(),
        [](const std::string& name) {
            if (name == "wg0") return wg0();
            KernelInterface absent;
            absent.Error = "routes: operation not permitted";
            return absent;
        },
        now);
}

// wg0 appears in both sources and wg1 only in health, yet each name is listed once. Empty objects
// give no names.
TEST(InterfaceNames, RunningAndObservedInNameOrder) {
    EXPECT_EQ(interfaceNames(health(), state()), (std::vector<std::string>{"wg0", "wg1"}));
    EXPECT_EQ(interfaceNames(Json::object(), Json::object()), std::vector<std::string>{});
}

TEST(StatusDocument, InterfaceFromDaemonAndKernel) {
    Json wg0 = document()["interfaces"]["wg0"];
    EXPECT_EQ(wg0["link"], "up");
    EXPECT_EQ(wg0["listen_port"], 51820);
    EXPECT_EQ(wg0["fwmark"], 459);
    EXPECT_EQ(wg0["plan"],
              Json::parse(
                  R"({"source_if": "wan", "table_id": 138, "fwmark": 459, "rule_priority": 87})"));
    EXPECT_EQ(wg0["health"], Json::parse(R"({"link_up": true, "wg_healthy": true,
        "rule_ok": true, "default_route_ok": true, "peer_routes_ok": false, "firewall_ok": true,
        "last_probe": "2026-01-01T10:00:05Z", "last_error": "peer routes missing"})"));
    // Null because the reader set no Error for wg0.
    EXPECT_TRUE(wg0["kernel_error"].is_null());
    EXPECT_EQ(document()["time"], "2026-01-01T10:00:07Z");
}

TEST(StatusDocument, Peers) {
    Json peers = document()["interfaces"]["wg0"]["peers"];
    // The endpoint, handshake and byte counts come from the device, and the BFD session from
    // health's "bfd" entry for wg0/hub.
    Json hub = Json::parse(R"({"public_key": "", "endpoint": "203.0.113.7:40000",
        "latest_handshake": "2026-01-01T10:00:00Z", "rx_bytes": 4412, "tx_bytes": 4596,
        "bfd": {"state": "up", "remote": "10.99.0.2", "since": "2026-01-01T10:00:00Z"},
        "allowed_ips": [{"cidr": "10.99.0.2/32", "route": "installed"},
                        {"cidr": "192.168.20.0/24", "route": "installed"}]})");
    hub["public_key"] = hubKey;
    EXPECT_EQ(peers["hub"], hub);
    // Not in the device: the network's endpoint, no handshake or transfer; no BFD session; its
    // host route installed, its LAN's withdrawn.
    Json far = Json::parse(R"({"public_key": "", "endpoint": "198.51.100.9:51820",
        "latest_handshake": null, "rx_bytes": null, "tx_bytes": null, "bfd": null,
        "allowed_ips": [{"cidr": "10.99.0.9/32", "route": "installed"},
                        {"cidr": "192.168.99.0/24", "route": "withdrawn"}]})");
    far["public_key"] = farKey;
    EXPECT_EQ(peers["far"], far);
}

// wg1 has no running network and no kernel device. So the link is absent, the port and fwmark are
// null, the plan is all null and there are no peers, while health and kernel_error still come
// through.
TEST(StatusDocument, InterfaceOnlyObservedWithoutLink) {
    EXPECT_EQ(document()["interfaces"]["wg1"], Json::parse(R"({"link": "absent",
        "listen_port": null, "fwmark": null,
        "plan": {"source_if": null, "table_id": null, "fwmark": null, "rule_priority": null},
        "health": {"link_up": false, "wg_healthy": false, "rule_ok": false,
                   "default_route_ok": false, "peer_routes_ok": false, "firewall_ok": false,
                   "last_probe": "2026-01-01T10:00:04Z", "last_error": ""},
        "kernel_error": "routes: operation not permitted", "peers": {}})"));
}

// Secret names are matched ignoring case, at any depth, and replace even non-text values such as
// an array; public_key and other members are kept.
TEST(MaskSecretMembers, KeysHiddenEverywhereOthersKept) {
    Json in = Json::parse(R"({"gen": 2, "networks": {"interfaces": {"wg0": {
        "private_key": "cHJpdmF0ZQ==", "listen_port": 51820, "peers": {
        "hub": {"public_key": "cHVibGlj", "preshared_key": "cHNr", "endpoint": "192.0.2.1:1"},
        "odd": {"Private_Key": "c2Vj", "PRESHARED_KEY": ["nested"]}}}}}})");
    Json want = Json::parse(R"({"gen": 2, "networks": {"interfaces": {"wg0": {
        "private_key": "<redacted>", "listen_port": 51820, "peers": {
        "hub": {"public_key": "cHVibGlj", "preshared_key": "<redacted>", "endpoint": "192.0.2.1:1"},
        "odd": {"Private_Key": "<redacted>", "PRESHARED_KEY": "<redacted>"}}}}}})");
    EXPECT_EQ(handlers::maskSecretMembers(in), want);
}

}  // namespace
}  // namespace vantra::ctl
