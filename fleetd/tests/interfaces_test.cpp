// The interfaces collector: devices of "network.device" "status" and logical interfaces of
// "network.interface" "dump", from replies laid out as OpenWrt's netifd writes them.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "collectors/collectors.h"
#include "fake_sources.h"

namespace fleetd {
namespace {

// netifd's statistics member of one device: the kernel's 23 counters in netifd's order.
std::string statistics(const std::vector<int>& v) {
    // The counters are listed in the order netifd writes them; the collector keeps nine of them in
    // this same source order (collisions, tx_compressed, tx_dropped, rx_bytes, rx_compressed,
    // rx_packets, rx_dropped, tx_packets, tx_bytes) and drops the rest, such as multicast.
    const char* names[] = {
        "collisions",       "rx_frame_errors",   "tx_compressed",    "multicast",  "rx_length_errors",
        "tx_dropped",       "rx_bytes",          "rx_missed_errors", "tx_errors",  "rx_compressed",
        "rx_over_errors",   "tx_fifo_errors",    "rx_crc_errors",    "rx_packets", "tx_heartbeat_errors",
        "rx_dropped",       "tx_aborted_errors", "tx_packets",       "rx_errors",  "tx_bytes",
        "tx_window_errors", "rx_fifo_errors",    "tx_carrier_errors"};
    std::string text = "{";
    // Exactly 23 values are read; v.at() throws std::out_of_range on a shorter list, so a short
    // list stops the test instead of reading past the vector.
    for (size_t i = 0; i < 23; ++i) {
        // A comma goes before every member but the first, giving valid JSON without a trailing
        // comma.
        text += std::string(i ? "," : "") + "\"" + names[i] + "\":" + std::to_string(v.at(i));
    }
    return text + "}";
}

// A DSA router with a bridge, its conduit, a PPPoE uplink, a radio, loopback and an overlay
// device that does not exist yet; members in netifd's order.
std::string device_status() {
    // Only br-lan (bridge), eth0 (ethernet), lan1 (dsa) and pppoe-wan (ppp) survive into
    // kExpected; loopback, wlan, wireless and the absent wg0, which has no devtype, are all
    // dropped.
    return R"({"br-lan":{"external":false,"present":true,"type":"bridge","up":true,"carrier":true,)"
           R"("auth_status":false,"mtu":1500,"mtu6":1500,"macaddr":"02:52:58:35:00:01","txqueuelen":1000,)"
           R"("devtype":"bridge","statistics":)" +
           statistics({0, 0, 0, 1874, 0, 3, 7340032, 0, 0, 0, 0, 0, 0, 51200, 0, 12, 0, 48000, 0, 9437184, 0, 0, 0}) +
           R"(,"bridge-members":["lan1","lan2","phy0-ap0"]},)"
           R"("eth0":{"external":false,"present":true,"type":"Network device","up":true,"carrier":true,)"
           R"("auth_status":false,"speed":"1000F","mtu":1504,"mtu6":1504,"macaddr":"02:52:58:35:00:01",)"
           R"("txqueuelen":1000,"devtype":"ethernet","statistics":)" +
           statistics({0, 0, 0, 0, 0, 0, 1024, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 9, 0, 2048, 0, 0, 0}) +
           R"(},"lan1":{"external":false,"present":true,"type":"Network device","up":true,"carrier":true,)"
           R"("auth_status":false,"speed":"1000F","mtu":1500,"mtu6":1500,"macaddr":"02:52:58:35:00:01",)"
           R"("txqueuelen":1000,"devtype":"dsa","statistics":)" +
           statistics({0, 0, 0, 7, 0, 0, 3000, 0, 0, 0, 0, 0, 0, 30, 0, 1, 0, 20, 0, 2000, 0, 0, 0}) +
           R"(},"lo":{"external":false,"present":true,"type":"Network device","up":true,"carrier":true,)"
           R"("auth_status":false,"mtu":65536,"mtu6":65536,"macaddr":"00:00:00:00:00:00","txqueuelen":1000,)"
           R"("devtype":"loopback","statistics":)" +
           statistics({0, 0, 0, 0, 0, 0, 640, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 8, 0, 640, 0, 0, 0}) +
           R"(},"phy0-ap0":{"external":false,"present":true,"type":"Network device","up":true,"carrier":true,)"
           R"("auth_status":false,"mtu":1500,"mtu6":1500,"macaddr":"02:52:58:35:00:03","txqueuelen":1000,)"
           R"("devtype":"wlan","statistics":)" +
           statistics({0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 100, 0, 0, 0}) +
           R"(},"pppoe-wan":{"external":false,"present":true,"type":"Network device","up":true,"carrier":true,)"
           R"("auth_status":false,"mtu":1492,"mtu6":1492,"macaddr":"00:00:00:00:00:00","txqueuelen":3,)"
           R"("devtype":"ppp","statistics":)" +
           statistics({0, 0, 0, 0, 0, 0, 5000, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 40, 0, 4000, 0, 0, 0}) +
           R"(},"wg0":{"external":false,"present":false,"type":"Network device"},)"
           R"("wlan1":{"external":false,"present":true,"type":"Network device","up":false,"carrier":false,)"
           R"("auth_status":false,"mtu":1500,"mtu6":1500,"macaddr":"02:52:58:35:00:04","txqueuelen":1000,)"
           R"("devtype":"wireless","statistics":{}}})";
}

// The logical interfaces: lan, a DHCP wan whose default route is not its first route, its IPv6
// twin, a mobile uplink that is down, and two elements that are not interfaces.
constexpr const char* kInterfaceDump =
    R"({"interface":[)"
    R"({"interface":"lan","up":true,"pending":false,"available":true,"autostart":true,"dynamic":false,)"
    R"("uptime":86400,"l3_device":"br-lan","proto":"static","device":"br-lan","metric":0,"dns_metric":0,)"
    R"("delegation":true,"ipv4-address":[{"address":"192.168.1.1","mask":24}],"ipv6-address":[],)"
    R"("ipv6-prefix":[],"ipv6-prefix-assignment":[],"route":[],"dns-server":[],"dns-search":[],)"
    R"("neighbors":[],"inactive":{"ipv4-address":[],"ipv6-address":[],"route":[],"dns-server":[],)"
    R"("dns-search":[],"neighbors":[]},"data":{}},)"
    R"({"interface":"wan","up":true,"pending":false,"available":true,"autostart":true,"dynamic":false,)"
    R"("uptime":86390,"l3_device":"wan","proto":"dhcp","device":"wan","metric":10,"dns_metric":0,)"
    R"("delegation":true,"ipv4-address":[{"address":"198.51.100.2","mask":30},)"
    R"({"address":"198.51.100.9","mask":29}],"ipv6-address":[],"ipv6-prefix":[],"ipv6-prefix-assignment":[],)"
    R"("route":[{"target":"203.0.113.0","mask":24,"nexthop":"198.51.100.1","source":"198.51.100.2/32"},)"
    R"({"target":"0.0.0.0","mask":0,"nexthop":"198.51.100.1","source":"198.51.100.2/32"},)"
    R"({"target":"0.0.0.0","mask":0,"nexthop":"198.51.100.5","source":"198.51.100.9/32"}],)"
    R"("dns-server":["198.51.100.1"],"dns-search":[],"neighbors":[],"inactive":{"ipv4-address":[],)"
    R"("ipv6-address":[],"route":[],"dns-server":[],"dns-search":[],"neighbors":[]},)"
    R"("data":{"leasetime":43200}},)"
    R"({"interface":"wan6","up":true,"pending":false,"available":true,"autostart":true,"dynamic":false,)"
    R"("uptime":86380,"l3_device":"wan","proto":"dhcpv6","device":"wan","metric":10,"dns_metric":0,)"
    R"("delegation":true,"ipv4-address":[],"ipv6-address":[{"address":"2001:db8::2","mask":64}],)"
    R"("ipv6-prefix":[],"ipv6-prefix-assignment":[],)"
    R"("route":[{"target":"::","mask":0,"nexthop":"fe80::1","metric":512,"source":"::/0"}],)"
    R"("dns-server":[],"dns-search":[],"neighbors":[],"inactive":{"ipv4-address":[],"ipv6-address":[],)"
    R"("route":[],"dns-server":[],"dns-search":[],"neighbors":[]},"data":{}},)"
    R"({"interface":"wwan","up":false,"pending":false,"available":true,"autostart":false,"dynamic":false,)"
    R"("proto":"qmi","device":"/dev/cdc-wdm0","data":{}},)"
    R"({"up":true,"proto":"static"},)"
    R"("not an interface"]})";

constexpr const char* kExpected =
    R"({"devices":{)"
    R"("br-lan":{"type":"bridge","carrier":true,"mtu":1500,"macaddr":"02:52:58:35:00:01",)"
    R"("statistics":{"collisions":0,"tx_compressed":0,"tx_dropped":3,"rx_bytes":7340032,"rx_compressed":0,)"
    R"("rx_packets":51200,"rx_dropped":12,"tx_packets":48000,"tx_bytes":9437184},)"
    R"("bridge-members":["lan1","lan2","phy0-ap0"]},)"
    R"("eth0":{"type":"Network device","carrier":true,"speed":"1000F","mtu":1504,"macaddr":"02:52:58:35:00:01",)"
    R"("statistics":{"collisions":0,"tx_compressed":0,"tx_dropped":0,"rx_bytes":1024,"rx_compressed":0,)"
    R"("rx_packets":8,"rx_dropped":0,"tx_packets":9,"tx_bytes":2048}},)"
    R"("lan1":{"type":"Network device","carrier":true,"speed":"1000F","mtu":1500,"macaddr":"02:52:58:35:00:01",)"
    R"("statistics":{"collisions":0,"tx_compressed":0,"tx_dropped":0,"rx_bytes":3000,"rx_compressed":0,)"
    R"("rx_packets":30,"rx_dropped":1,"tx_packets":20,"tx_bytes":2000}},)"
    R"("pppoe-wan":{"type":"Network device","carrier":true,"mtu":1492,"macaddr":"00:00:00:00:00:00",)"
    R"("statistics":{"collisions":0,"tx_compressed":0,"tx_dropped":0,"rx_bytes":5000,"rx_compressed":0,)"
    R"("rx_packets":50,"rx_dropped":0,"tx_packets":40,"tx_bytes":4000}}},)"
    R"("interfaces":{)"
    R"("lan":{"proto":"static","up":"true","dynamic":"false","metric":"0","ipv4-address":"192.168.1.1/24"},)"
    R"("wan":{"proto":"dhcp","up":"true","dynamic":"false","metric":"10","ipv4-address":"198.51.100.2/30",)"
    R"("ipv4-gateway":"198.51.100.1"},)"
    R"("wan6":{"proto":"dhcpv6","up":"true","dynamic":"false","metric":"10"},)"
    R"("wwan":{"proto":"qmi","up":"false","dynamic":"false"}}})";

// Each test scripts both bus replies on the fake and then inspects the built message, the recorded
// bus calls and the captured log.
class InterfacesTest : public testing::Test {
  protected:
    // The log capture is one shared instance, so it is emptied before each test to keep lines from
    // earlier tests out.
    void SetUp() override { LogCapture::instance().clear(); }

    // Replies as the bus helper hands them over: with a line end.
    void answer(const std::string& devices, const std::string& dump) {
        // A reply is a status code plus text; the added "\n" matches what the bus helper returns,
        // so the collector must parse JSON followed by a line end.
        fake_.bus("network.device", "status", {0, devices + "\n"});
        fake_.bus("network.interface", "dump", {0, dump + "\n"});
    }

    // Lines from INFO up, which takes in the warnings and errors these tests check.
    std::vector<LogLine> log() { return LogCapture::instance().lines_from(ORSOLOG_INFO); }

    FakeSources fake_;
    // Starts as an empty object; the failure tests expect a failed collection to leave it exactly
    // so.
    Json message = Json::object();
};

// The device status call must come before the interface dump, and neither call takes arguments.
TEST_F(InterfacesTest, ReportsTheListedDevicesAndEveryNamedInterface) {
    answer(device_status(), kInterfaceDump);
    ASSERT_TRUE(collect_interfaces(message, fake_.sources()));
    EXPECT_EQ(message.dump(), kExpected);
    EXPECT_EQ(fake_.bus_calls(), (std::vector<BusCall>{{"network.device", "status", std::nullopt},
                                                   {"network.interface", "dump", std::nullopt}}));
    // Of the two unnamed elements, only one warning results: the object without a name, while the
    // bare string element is skipped without a log line.
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_WARN, "Interface item missing valid name"}}));
}

// Values are copied with their JSON types: speed stays a number, carrier the integer 1, mtu the
// string "1500"; ifindex and devtype are still dropped.
TEST_F(InterfacesTest, KeepsTheSourceTypesOfDeviceMembers) {
    // "statistics" that is not an object is copied as it is; members keep their JSON types.
    answer(R"({"eth1":{"speed":1000,"carrier":1,"statistics":[1,2],"bridge-members":"x","devtype":"ethernet",)"
           R"("mtu":"1500","ifindex":4},"":{"devtype":"dsa","mtu":1},"vlan":{"devtype":["dsa"],"mtu":1},)"
           R"("x":"dsa"})",
           R"({"interface":[]})");
    ASSERT_TRUE(collect_interfaces(message, fake_.sources()));
    // An empty device name, a devtype that is an array and a device that is not an object each
    // leave that entry out; lan2 was copied as a bridge member earlier even though no such device
    // exists, since members are not checked.
    EXPECT_EQ(message.dump(), R"({"devices":{"eth1":{"speed":1000,"carrier":1,"statistics":[1,2],)"
                              R"("bridge-members":"x","mtu":"1500"}},"interfaces":{}})");
}

// Each interface shows one rule for when a member is omitted.
TEST_F(InterfacesTest, InterfaceMembersOnlyWhenTheSourceHasThem) {
    // An empty device object still yields an empty "devices" member.
    answer(
        "{}",
        R"({"interface":[)"
        R"({"interface":"a","metric":"20","up":1,"dynamic":true},)"
        R"({"interface":"b","metric":"2x","ipv4-address":[{"address":"10.0.0.1"},)"
        R"({"address":"10.0.0.2","mask":8}],"route":[{"target":"0.0.0.0"},{"target":"0.0.0.0","nexthop":"10.0.0.9"}]},)"
        R"({"interface":"c","ipv4-address":[{"mask":8,"address":"10.1.0.1"}],"proto":7,)"
        R"("route":[{"target":"10.0.0.0","nexthop":"10.0.0.8"}]},)"
        R"({"interface":"","up":true}]})");
    ASSERT_TRUE(collect_interfaces(message, fake_.sources()));
    // Numeric text is a metric, other text is not; only a JSON boolean is "up"; the first address
    // and the first default route decide, even when they lack what is wanted.
    EXPECT_EQ(message.dump(), R"({"devices":{},"interfaces":{"a":{"dynamic":"true","metric":"20"},"b":{},)"
                              R"("c":{"ipv4-address":"10.1.0.1/8"}}})");
    // The element with an empty name is the only one that warns.
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_WARN, "Interface item missing valid name"}}));
}

// When the device reply is valid JSON but not an object, the "devices" key is left out entirely,
// not set to {}, while interfaces are still reported and the call succeeds.
TEST_F(InterfacesTest, DeviceReplyThatIsNotAnObjectOnlyDropsDevices) {
    answer(R"(["br-lan"])", R"({"interface":[{"interface":"lan","proto":"static","up":true}]})");
    ASSERT_TRUE(collect_interfaces(message, fake_.sources()));
    EXPECT_EQ(message.dump(), R"({"interfaces":{"lan":{"proto":"static","up":"true"}}})");
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "Invalid device data"}}));
}

// A non-zero device status code stops the collection before the dump is requested, so only one bus
// call is recorded.
TEST_F(InterfacesTest, DeviceCallErrorsFailBeforeTheDump) {
    fake_.bus("network.device", "status", {7, ""});
    fake_.bus("network.interface", "dump", {0, R"({"interface":[]})"});
    EXPECT_FALSE(collect_interfaces(message, fake_.sources()));
    EXPECT_EQ(log(),
              (std::vector<LogLine>{
                  {ORSOLOG_ERROR, "Failed to execute ubus command to get Network Device Status, error code: 7"}}));
    EXPECT_EQ(fake_.bus_calls().size(), 1u);
    // A failed collection must not touch the message.
    EXPECT_EQ(message, Json::object());

    LogCapture::instance().clear();
    // A truncated device reply fails in parsing; the message is still the untouched object from
    // the first half.
    answer("{\"br-lan\":", R"({"interface":[]})");
    EXPECT_FALSE(collect_interfaces(message, fake_.sources()));
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "Error parsing network device JSON"}}));
    EXPECT_EQ(message, Json::object());
}

// Each dump failure makes the whole call fail, even though the device reply is good.
TEST_F(InterfacesTest, EveryDumpFailureFailsTheWholeMessage) {
    struct {
        BusReply dump;
        std::string error;
    } cases[] = {
        {{5, ""}, "Failed to execute ubus command to get Network Interface Status, error code: 5"},
        {{0, ""}, "Error parsing network interface JSON"},
        {{0, "{\"interface\":[}"}, "Error parsing network interface JSON"},
        {{0, "[]"}, "Invalid interface data"},
        {{0, "{}"}, "No 'interface' array found in interface data"},
        {{0, R"({"interface":{"lan":{}}})"}, "No 'interface' array found in interface data"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the reply text of its case.
        SCOPED_TRACE(c.dump.text);
        LogCapture::instance().clear();
        // This device reply has no trailing "\n", so the parser must accept the text both with and
        // without one.
        fake_.bus("network.device", "status", {0, device_status()});
        fake_.bus("network.interface", "dump", c.dump);
        // A fresh object per case, so one case's leftovers cannot mask another's.
        Json out = Json::object();
        EXPECT_FALSE(collect_interfaces(out, fake_.sources()));
        EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, c.error}}));
        // Devices are written only after the dump also succeeds, so nothing partial is left
        // behind.
        EXPECT_EQ(out, Json::object());  // not even the devices
    }
}

}  // namespace
}  // namespace fleetd
