/*
 * Pins the exact JSON text of each record: the order of keys, which zero fields are left out, how
 * Gen and times are written, and that desired and running records encode the same. Times are
 * compared as strings, so the offset a Time carries shows in the output.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include <chrono>

#include "specs/json.h"

namespace vantra::store {
namespace {

using namespace std::chrono_literals;

// 2024-03-01T12:00:00.5 UTC, shown in a zone one hour east.
const orso::Time kAt(orso::SysTime(std::chrono::seconds(1709294400)) + 500ms, 1h);

// Encodes through the to_json overloads; the expected strings carry no spaces, as dump() writes
// them.
std::string encode(const auto& v) {
    return specs::Json(v).dump();
}

TEST(RecordsJson, RuntimeConfig) {
    RuntimeConfig c;
    EXPECT_EQ(encode(c),
              R"({"sio_url":"","mac_id":"","tenant_id":"","tls_skip_verify":false,"gen":0,)"
              R"("updated_at":"0001-01-01T00:00:00Z"})");
    c.SioURL = "https://ctl:8443";
    c.MacID = "aa:bb";
    c.TenantID = "t1";
    c.TLSSkipVerify = true;
    // The largest uint64 value must come out as its full integer digits.
    c.Gen = 18446744073709551615u;
    c.UpdatedAt = kAt;
    EXPECT_EQ(encode(c), R"({"sio_url":"https://ctl:8443","mac_id":"aa:bb","tenant_id":"t1",)"
                         R"("tls_skip_verify":true,"gen":18446744073709551615,)"
                         R"("updated_at":"2024-03-01T13:00:00.5+01:00"})");
}

TEST(RecordsJson, DesiredAndRunning) {
    DesiredState d;
    d.Gen = 7;
    // A spec with only a name: the interface is keyed by that name in the map, and private_key is
    // written even when empty.
    d.Networks.Interfaces["wg0"].Name = "wg0";
    const std::string want =
        R"({"gen":7,"updated_at":"0001-01-01T00:00:00Z","networks":{"interfaces":)"
        R"({"wg0":{"if_name":"wg0","private_key":""}}}})";
    EXPECT_EQ(encode(d), want);
    RunningState r;
    r.Gen = d.Gen;
    r.Networks = d.Networks;
    EXPECT_EQ(encode(r), want);
}

TEST(RecordsJson, PlanState) {
    PlanState p;
    EXPECT_EQ(encode(p), R"({"gen":0,"updated_at":"0001-01-01T00:00:00Z","plans":{}})");
    // Every field of this plan except the name is zero or empty, so only if_name is written for
    // wg0.
    p.Plans["wg0"] = {"wg0", "", 0, 0, 0, {}};
    p.Plans["wg1"] = {"wg1", "wan", 101, 257, 50, {"10.8.0.2/32"}};
    p.OverlayPlans["web/wg0"] = {"web", "wg0", 0, 0, 0};
    // Set only to show that it never reaches the output.
    p.PolicySetKeep = {"never written"};
    EXPECT_EQ(encode(p),
              R"({"gen":0,"updated_at":"0001-01-01T00:00:00Z","plans":{"wg0":{"if_name":"wg0"},)"
              R"("wg1":{"if_name":"wg1","source_if":"wan","table_id":101,"fwmark":257,)"
              R"("rule_priority":50,"peer_routes":["10.8.0.2/32"]}},)"
              R"("overlay_plans":{"web/wg0":{"policy":"web","path_if":"wg0"}}})");
}

TEST(RecordsJson, ObservedState) {
    ObservedState o;
    o.Gen = 2;
    // UpdatedAt is written in UTC with a Z suffix, while last_probe keeps kAt's one-hour offset;
    // both show the half second as .5.
    o.UpdatedAt = kAt.utc();
    o.Interfaces["wg0"] = {"wg0", "wan", 101,   257,  50,  true, true,
                           false, true,  false, true, kAt, ""};
    // wg1 has a zero LastProbe, which is written as the zero time, and a last_error, which is
    // written only when set.
    o.Interfaces["wg1"] = {"wg1", "",    0,     0,     0,  false, false,
                           false, false, false, false, {}, "boom"};
    EXPECT_EQ(encode(o),
              R"({"gen":2,"updated_at":"2024-03-01T12:00:00.5Z","interfaces":{)"
              R"("wg0":{"if_name":"wg0","source_if":"wan","table_id":101,"fwmark":257,)"
              R"("rule_priority":50,"link_up":true,"wg_healthy":true,"rule_ok":false,)"
              R"("default_route_ok":true,"peer_routes_ok":false,"firewall_ok":true,)"
              R"("last_probe":"2024-03-01T13:00:00.5+01:00"},)"
              R"("wg1":{"if_name":"wg1","link_up":false,"wg_healthy":false,"rule_ok":false,)"
              R"("default_route_ok":false,"peer_routes_ok":false,"firewall_ok":false,)"
              R"("last_probe":"0001-01-01T00:00:00Z","last_error":"boom"}}})");
}

}  // namespace
}  // namespace vantra::store
