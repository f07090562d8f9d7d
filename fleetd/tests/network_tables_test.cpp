// The table collectors: the neighbour table, the routes of every table, the traffic counters and
// the DHCP leases, from files under a test root and canned command outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "collectors/collectors.h"
#include "fake_sources.h"

namespace fleetd {
namespace {

// The exact command lines the fake answers; a collector that builds a different string gets no
// output, and the tests check the recorded commands against these.
constexpr const char* kRouteCommand = "ip --json -4 route show table all";
constexpr const char* kNlbwCommand = "nlbw -c json";

// Each test starts with an empty capture, and log() keeps only INFO and above, so TRACE and DEBUG
// lines never disturb the expected lists.
class TablesTest : public testing::Test {
  protected:
    void SetUp() override { LogCapture::instance().clear(); }

    // Places text at a router path under the fake's test root; any path not put reads as missing.
    void put(const std::string& router_path, const std::string& text) { fake_.file(router_path, text); }

    std::vector<LogLine> log() { return LogCapture::instance().lines_from(ORSOLOG_INFO); }

    FakeSources fake_;
    // Starts as an empty object, so the failure tests can check that a failed collector left it
    // untouched.
    Json message = Json::object();
};

// ---- ARP -------------------------------------------------------------------------------------

// /proc/net/arp as the kernel writes it ("%-16s 0x%-10x0x%-10x%-17s     *        %s"): a
// resolved neighbour, a permanent one, one that never answered, and one that stopped answering
// after it had been resolved (the kernel keeps its address but no longer the completed flag).
constexpr const char* kArpTable =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "198.51.100.1     0x1         0x2         02:00:00:00:00:01     *        wan\n"
    "192.168.1.62     0x1         0x6         02:00:00:00:00:3e     *        br-lan\n"
    "192.168.1.77     0x1         0x0         00:00:00:00:00:00     *        br-lan\n"
    "192.168.1.50     0x1         0x0         02:00:00:00:00:32     *        br-lan\n";

// The state comes from the flags and the address: flags 0x2 and 0x6 both give REACHABLE, while 0x0
// gives FAILED with the all-zero address and STALE with a real one.
TEST_F(TablesTest, ArpEntriesWithTheirState) {
    put("/proc/net/arp", kArpTable);
    ASSERT_TRUE(collect_arp_table(message, fake_.sources()));
    EXPECT_EQ(message.dump(),
              R"({"arp_table":[)"
              R"({"dst":"198.51.100.1","dev":"wan","lladdr":"02:00:00:00:00:01","state":"REACHABLE"},)"
              R"({"dst":"192.168.1.62","dev":"br-lan","lladdr":"02:00:00:00:00:3e","state":"REACHABLE"},)"
              R"({"dst":"192.168.1.77","dev":"br-lan","lladdr":"00:00:00:00:00:00","state":"FAILED"},)"
              R"({"dst":"192.168.1.50","dev":"br-lan","lladdr":"02:00:00:00:00:32","state":"STALE"}]})");
    // A well-formed table logs nothing at INFO or above.
    EXPECT_TRUE(log().empty());
}

// The header line is always skipped, so a table of only the header succeeds with an empty array.
TEST_F(TablesTest, ArpTableWithOnlyItsHeaderIsEmpty) {
    put("/proc/net/arp", "IP address       HW type     Flags       HW address            Mask     Device\n");
    ASSERT_TRUE(collect_arp_table(message, fake_.sources()));
    EXPECT_EQ(message.dump(), R"({"arp_table":[]})");
}

// first is 41 characters, so 214 spaces pad it to 255, and the second entry starts exactly where
// the first 256-byte piece ends. That second entry is then parsed as a line of its own, and "short
// line" has too few fields to give an entry.
TEST_F(TablesTest, ArpLinesAreReadInPiecesOf256Bytes) {
    // 255 characters make one piece; the rest of that line is read as a line of its own.
    std::string first = "10.0.0.1 0x1 0x2 02:00:00:00:00:0a * eth0";
    std::string line = first + std::string(255 - first.size(), ' ') + "10.0.0.2 0x1 0x0 00:00:00:00:00:00 * eth1\n";
    put("/proc/net/arp",
        "IP address       HW type     Flags       HW address            Mask     Device\n" + line + "short line\n");
    ASSERT_TRUE(collect_arp_table(message, fake_.sources()));
    EXPECT_EQ(message.dump(), R"({"arp_table":[)"
                              R"({"dst":"10.0.0.1","dev":"eth0","lladdr":"02:00:00:00:00:0a","state":"REACHABLE"},)"
                              R"({"dst":"10.0.0.2","dev":"eth1","lladdr":"00:00:00:00:00:00","state":"FAILED"}]})");
}

// Nothing is put, so opening fails: one ERROR, a false result and no "arp_table" member.
TEST_F(TablesTest, UnreadableArpTableFails) {
    EXPECT_FALSE(collect_arp_table(message, fake_.sources()));
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "Error opening ARP table"}}));
    EXPECT_EQ(message, Json::object());
}

// ---- Routes ----------------------------------------------------------------------------------

// "ip --json -4 route show table all" of a namespace holding a router's routes: a default route
// in table 101, an unreachable route there, the main table's default route, a route with a
// metric, a link-local route, the two subnet routes, a multipath route, and the local table.
constexpr const char* kRoutes =
    R"([{"dst":"default","gateway":"198.51.100.1","dev":"wan","table":"101","flags":[]},)"
    R"({"type":"unreachable","dst":"192.0.2.0/24","table":"101","flags":[]},)"
    R"({"dst":"default","gateway":"198.51.100.1","dev":"wan","protocol":"static","prefsrc":"198.51.100.2","flags":[]},)"
    R"({"dst":"10.20.0.0/16","gateway":"198.51.100.1","dev":"wan","metric":20,"flags":[]},)"
    R"({"dst":"169.254.0.0/16","dev":"br-lan","scope":"link","metric":1000,"flags":[]},)"
    R"({"dst":"192.168.1.0/24","dev":"br-lan","protocol":"kernel","scope":"link","prefsrc":"192.168.1.1","flags":[]},)"
    R"({"dst":"198.51.100.0/30","dev":"wan","protocol":"kernel","scope":"link","prefsrc":"198.51.100.2","flags":[]},)"
    R"({"dst":"203.0.113.0/24","flags":[],"nexthops":[{"gateway":"198.51.100.1","dev":"wan","weight":1,"flags":[]},)"
    R"({"gateway":"192.168.1.254","dev":"br-lan","weight":1,"flags":[]}]},)"
    R"({"type":"local","dst":"127.0.0.0/8","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]},)"
    R"({"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]},)"
    R"({"type":"broadcast","dst":"127.255.255.255","dev":"lo","table":"local","protocol":"kernel","scope":"link","prefsrc":"127.0.0.1","flags":[]},)"
    R"({"type":"local","dst":"192.168.1.1","dev":"br-lan","table":"local","protocol":"kernel","scope":"host","prefsrc":"192.168.1.1","flags":[]},)"
    R"({"type":"broadcast","dst":"192.168.1.255","dev":"br-lan","table":"local","protocol":"kernel","scope":"link","prefsrc":"192.168.1.1","flags":[]},)"
    R"({"type":"local","dst":"198.51.100.2","dev":"wan","table":"local","protocol":"kernel","scope":"host","prefsrc":"198.51.100.2","flags":[]},)"
    R"({"type":"broadcast","dst":"198.51.100.3","dev":"wan","table":"local","protocol":"kernel","scope":"link","prefsrc":"198.51.100.2","flags":[]}])"
    "\n";

TEST_F(TablesTest, RoutesOfEveryTableWithoutLocalBroadcastAndLinkLocal) {
    fake_.command(kRouteCommand, kRoutes);
    ASSERT_TRUE(collect_route_table(message, fake_.sources()));
    EXPECT_EQ(
        message.dump(),
        R"({"route_table":[)"
        R"({"target":"0.0.0.0/0","interface":"wan","gateway":"198.51.100.1","metric":0,"table":"101"},)"
        R"({"target":"192.0.2.0/24","metric":0,"table":"101"},)"
        R"({"target":"0.0.0.0/0","interface":"wan","gateway":"198.51.100.1","prefsrc":"198.51.100.2","metric":0},)"
        R"({"target":"10.20.0.0/16","interface":"wan","gateway":"198.51.100.1","metric":20},)"
        R"({"target":"192.168.1.0/24","interface":"br-lan","prefsrc":"192.168.1.1","metric":0},)"
        R"({"target":"198.51.100.0/30","interface":"wan","prefsrc":"198.51.100.2","metric":0},)"
        R"({"target":"203.0.113.0/24","metric":0,"nexthops":[{"gateway":"198.51.100.1","interface":"wan"},)"
        R"({"gateway":"192.168.1.254","interface":"br-lan"}]}]})");
    // Only the one command runs for every table; no per-table commands follow.
    EXPECT_EQ(fake_.commands(), std::vector<std::string>{kRouteCommand});
    EXPECT_TRUE(log().empty());
}

TEST_F(TablesTest, RouteMembersOnlyFromStringsAndMetricAsANumber) {
    fake_.command(kRouteCommand, R"([7,"x",{"gateway":"10.0.0.1","dev":5,"metric":4294967295,"table":254},)"
                                R"({"dst":"169.254.1.1","dev":"lan"},{"dst":"10.169.254.0/24","type":"multicast"},)"
                                R"({"dst":"default","metric":"5","nexthops":[{"dev":"wan"},3]}])");
    ASSERT_TRUE(collect_route_table(message, fake_.sources()));
    EXPECT_EQ(message.dump(), R"({"route_table":[{"gateway":"10.0.0.1","metric":4294967295},)"
                              R"({"target":"10.169.254.0/24","metric":0},)"
                              R"({"target":"0.0.0.0/0","metric":0,"nexthops":[{"interface":"wan"}]}]})");
}

// The three failures in turn: no canned output, output that is not JSON, and a JSON object where
// an array is required. The last two share one message, and message stays empty throughout.
TEST_F(TablesTest, RouteFailures) {
    EXPECT_FALSE(collect_route_table(message, fake_.sources()));  // printed nothing
    fake_.command(kRouteCommand, "Error: ipv4: FIB table does not exist.\n");
    EXPECT_FALSE(collect_route_table(message, fake_.sources()));
    fake_.command(kRouteCommand, R"({"dst":"default"})");
    EXPECT_FALSE(collect_route_table(message, fake_.sources()));
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "collect_routetable: Failed to get command output"},
                                           {ORSOLOG_ERROR, "collect_routetable: Failed to parse JSON"},
                                           {ORSOLOG_ERROR, "collect_routetable: Failed to parse JSON"}}));
    EXPECT_EQ(message, Json::object());
}

// ---- Traffic counters ------------------------------------------------------------------------

// nlbw's JSON report as the simulated routers' samples hold it, plus a fraction and a boolean.
constexpr const char* kNlbw =
    R"({"columns": ["family", "proto", "port", "mac", "ip", "conns", "rx_bytes", "rx_pkts", "tx_bytes", "tx_pkts", )"
    R"("layer7"], "data": [[4, "tcp", 443, "02:00:5e:10:00:11", "192.168.1.10", 3, 18344, 31, 5021, 27, "https"], )"
    R"([4, "udp", 53, "02:00:5e:10:00:12", "192.168.1.11", 2, 412, 4, 140, 2, "dns"]], "total": 1.5e3, "ok": true})"
    "\n";

// The whole report goes under "nlbwmon" as parsed. 1.5e3 comes back as 1500.0 because it is held
// as a floating-point number, and the boolean passes through.
TEST_F(TablesTest, TrafficCountersCopiedUnchanged) {
    fake_.command(kNlbwCommand, kNlbw);
    ASSERT_TRUE(collect_nlbwmon(message, fake_.sources()));
    EXPECT_EQ(
        message.dump(),
        R"({"nlbwmon":{"columns":["family","proto","port","mac","ip","conns","rx_bytes","rx_pkts","tx_bytes",)"
        R"("tx_pkts","layer7"],"data":[[4,"tcp",443,"02:00:5e:10:00:11","192.168.1.10",3,18344,31,5021,27,"https"],)"
        R"([4,"udp",53,"02:00:5e:10:00:12","192.168.1.11",2,412,4,140,2,"dns"]],"total":1500.0,"ok":true}})");
    EXPECT_EQ(fake_.commands(), std::vector<std::string>{kNlbwCommand});
}

// "[]" is valid JSON but not an object, yet it is logged with the same parse-failure message as
// plain text.
TEST_F(TablesTest, TrafficCounterFailures) {
    EXPECT_FALSE(collect_nlbwmon(message, fake_.sources()));
    fake_.command(kNlbwCommand, "Unable to connect to nlbwmon socket\n");
    EXPECT_FALSE(collect_nlbwmon(message, fake_.sources()));
    fake_.command(kNlbwCommand, "[]");
    EXPECT_FALSE(collect_nlbwmon(message, fake_.sources()));
    EXPECT_EQ(log(),
              (std::vector<LogLine>{{ORSOLOG_ERROR, "collect_nlbwmon: Failed to get command output"},
                                    {ORSOLOG_ERROR, "collect_nlbwmon: Failed to parse JSON from command output"},
                                    {ORSOLOG_ERROR, "collect_nlbwmon: Failed to parse JSON from command output"}}));
    EXPECT_EQ(message, Json::object());
}

// ---- DHCP leases -----------------------------------------------------------------------------

TEST_F(TablesTest, LeasesOfDnsmasq) {
    // dnsmasq's lease file: a lease with a host name and client id, an infinite one without
    // either, and the server's DUID line, which is not a lease.
    put("/tmp/dhcp.leases",
        "1735693200 02:00:5e:10:00:11 192.168.1.10 laptop 01:02:00:5e:10:00:11\n"
        "0 02:00:5e:10:00:12 192.168.1.11 * *\n"
        "\n"
        "duid 00:01:00:01:2c:5e:12:34:02:52:58:35:00:01\n");
    // An expiry of 0 becomes "infinite", and a "*" host name becomes empty while a "*" client id
    // is kept as is. The blank line is skipped silently, but the duid line has too few fields and
    // logs one ERROR.
    ASSERT_TRUE(collect_dhcp_leases(message, fake_.sources()));
    EXPECT_EQ(message.dump(), R"({"active_dhcp_leases":[)"
                              R"({"expiry":"1735693200","mac_address":"02:00:5e:10:00:11","ip_address":"192.168.1.10",)"
                              R"("hostname":"laptop","DUID":"01:02:00:5e:10:00:11"},)"
                              R"({"expiry":"infinite","mac_address":"02:00:5e:10:00:12","ip_address":"192.168.1.11",)"
                              R"("hostname":"","DUID":"*"}]})");
    // The rejected line is logged as read, with its trailing newline.
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR,
                                            "Failed to parse a line correctly: "
                                            "duid 00:01:00:01:2c:5e:12:34:02:52:58:35:00:01\n"}}));
}

// The host name field is read at most 63 characters wide, so the 7 characters left over become the
// client id, and the real client id after them is never read.
TEST_F(TablesTest, LeaseFieldsAreReadAtTheirWidths) {
    // A host name of 70 characters: 63 of them are the host name, the rest is read as the client id.
    std::string host(63, 'h');
    put("/tmp/dhcp.leases", "43200 02:00:5e:10:00:13 192.168.1.12 " + host + "tail000 ff:00:01\n");
    ASSERT_TRUE(collect_dhcp_leases(message, fake_.sources()));
    EXPECT_EQ(message.dump(), R"({"active_dhcp_leases":[{"expiry":"43200","mac_address":"02:00:5e:10:00:13",)"
                              R"("ip_address":"192.168.1.12","hostname":")" +
                                  host + R"(","DUID":"tail000"}]})");
}

// An empty file gives false without a single log line at any level, which is why lines() is
// checked rather than log().
TEST_F(TablesTest, EmptyLeaseFileFailsSilently) {
    put("/tmp/dhcp.leases", "");
    EXPECT_FALSE(collect_dhcp_leases(message, fake_.sources()));
    EXPECT_TRUE(LogCapture::instance().lines().empty());
    EXPECT_EQ(message, Json::object());
}

// Both ERRORs come from one failure: the file reader reports the open and the collector reports an
// empty read, with its message ending in a newline.
TEST_F(TablesTest, MissingLeaseFileLogsTwoErrors) {
    EXPECT_FALSE(collect_dhcp_leases(message, fake_.sources()));
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "Error opening file"},
                                           {ORSOLOG_ERROR, "Failed to read file or file is empty.\n"}}));
    EXPECT_EQ(message, Json::object());
}

}  // namespace
}  // namespace fleetd
