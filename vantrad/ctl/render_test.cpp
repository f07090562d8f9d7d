/*
 * Checks formatAge and formatBytes at their unit boundaries, then renderStatus on a sample
 * document: the full plain text, control characters replaced by '?' and colour escapes only when
 * asked. The sample's own time fixes now, so every age in the expected text is exact.
 */
#include "render.h"

#include <gtest/gtest.h>

namespace vantra::ctl {
namespace {

using rpc::Json;

TEST(FormatAge, Units) {
    // Each unit starts exactly at its bound: 59 s and 60 s, 3599 s and 3600 s, 86399 s and 86400
    // s; 90061 s is one day, one hour and 61 s, shown as 1d 1h.
    const std::pair<long long, const char*> cases[] = {
        {-3, "0s"},        {0, "0s"},       {59, "59s"},        {60, "1m 0s"},
        {3599, "59m 59s"}, {3600, "1h 0m"}, {86399, "23h 59m"}, {90061, "1d 1h"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatAge(seconds), text) << seconds;
}

TEST(FormatBytes, Units) {
    // 1023 B is the last plain byte count; 1572864 is 1.5 times 1024 times 1024.
    const std::pair<unsigned long long, const char*> cases[] = {
        {0, "0 B"},         {1023, "1023 B"},      {1024, "1.00 KiB"},
        {4412, "4.31 KiB"}, {1572864, "1.50 MiB"}, {2147483648ULL, "2.00 GiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

// Shaped like statusDocument output: wg0 has every member filled, wg1 is absent with nulls
// everywhere, which reaches each fallback text.
Json sampleStatus() {
    return Json::parse(R"({"interfaces": {
      "wg0": {"link": "up", "listen_port": 51820, "fwmark": 459,
        "plan": {"source_if": "wan", "table_id": 138, "fwmark": 459, "rule_priority": 87},
        "health": {"link_up": true, "wg_healthy": true, "rule_ok": true,
                   "default_route_ok": true, "peer_routes_ok": false, "firewall_ok": true,
                   "last_probe": "2026-01-01T10:00:05Z", "last_error": "peer routes missing"},
        "kernel_error": null,
        "peers": {"hub": {"public_key": "HUB=", "endpoint": "198.51.100.6:51820",
          "latest_handshake": "2026-01-01T09:58:00Z", "rx_bytes": 4412, "tx_bytes": 812,
          "bfd": {"state": "down", "remote": "10.99.0.2", "since": "2026-01-01T08:00:00Z"},
          "allowed_ips": [{"cidr": "10.99.0.2/32", "route": "installed"},
                          {"cidr": "192.168.20.0/24", "route": "withdrawn"}]}}},
      "wg1": {"link": "absent", "listen_port": null, "fwmark": null, "plan": null,
        "health": null, "kernel_error": "routes: operation not permitted",
        "peers": {"far": {"public_key": "FAR=", "endpoint": null, "latest_handshake": null,
          "rx_bytes": null, "tx_bytes": null, "bfd": null, "allowed_ips": []}}}},
      "time": "2026-01-01T10:00:07Z"})");
}

TEST(RenderStatus, PlainText) {
    // Ages against 10:00:07: the probe at 10:00:05 is 2s, the handshake at 09:58:00 is 127 s or 2m
    // 7s, the bfd change at 08:00:00 is 7207 s or 2h 0m. wg1 has no transfer and no last error
    // line because its rx_bytes and health are null.
    EXPECT_EQ(renderStatus(sampleStatus(), false),
              "interface: wg0\n"
              "  link: up\n"
              "  listening port: 51820\n"
              "  fwmark: 0x1cb\n"
              "  policy: source wan, table 138, fwmark 0x1cb, rule priority 87\n"
              "  health: link_up=yes wg_healthy=yes rule_ok=yes default_route_ok=yes "
              "peer_routes_ok=NO firewall_ok=yes (checked 2s ago)\n"
              "  last error: peer routes missing\n"
              "\n"
              "peer: hub\n"
              "  public key: HUB=\n"
              "  endpoint: 198.51.100.6:51820\n"
              "  latest handshake: 2m 7s ago\n"
              "  transfer: 4.31 KiB received, 812 B sent\n"
              "  bfd: down (10.99.0.2) since 2h 0m ago\n"
              "  allowed ips: 10.99.0.2/32 (installed), 192.168.20.0/24 (withdrawn)\n"
              "\n"
              "interface: wg1\n"
              "  link: absent\n"
              "  listening port: -\n"
              "  fwmark: -\n"
              "  policy: not checked yet\n"
              "  kernel: routes: operation not permitted\n"
              "\n"
              "peer: far\n"
              "  public key: FAR=\n"
              "  endpoint: -\n"
              "  latest handshake: never\n"
              "  bfd: no session\n"
              "  allowed ips: (none)\n");
}

TEST(RenderStatus, ControlCharactersShownPlain) {
    Json doc = sampleStatus();
    // ESC, CR, LF and DEL each become one '?', and the two-byte U+009B one more, giving four in a
    // row before 31mend.
    doc["interfaces"]["wg1"]["kernel_error"] = "bad\x1b[2J\r\n\x7f\u009b31mend";
    Json far = doc["interfaces"]["wg1"]["peers"]["far"];
    far["endpoint"] = "\x1b]0;title\x07";
    // Replacing peers with one under a new name checks that peer names are cleaned too.
    doc["interfaces"]["wg1"]["peers"] = {{"f\x1b[8mar", far}};
    std::string text = renderStatus(doc, false);
    EXPECT_NE(text.find("  kernel: bad?[2J????31mend\n"), std::string::npos) << text;
    EXPECT_NE(text.find("peer: f?[8mar\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  endpoint: ?]0;title?\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(RenderStatus, ColourOnlyWhenAsked) {
    std::string coloured = renderStatus(sampleStatus(), true);
    // Labels and names carry their SGR codes with a reset after each, and a false flag is red.
    EXPECT_NE(coloured.find("\x1b[1;32minterface:\x1b[0m \x1b[32mwg0\x1b[0m\n"), std::string::npos)
        << coloured;
    EXPECT_NE(coloured.find("peer_routes_ok=\x1b[31mNO\x1b[0m"), std::string::npos) << coloured;
    EXPECT_EQ(renderStatus(sampleStatus(), false).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vantra::ctl
