/*
 * Tests the topic builders against agent state that SetUp fills with a fixed tenant id and MAC
 * address. The tests cover the element order of device and overlay data topics, how the last
 * element is taken, and the exact ordered subscription lists with and without the overlay
 * commands.
 */
#include <gtest/gtest.h>

#include "agent.h"
#include "topics.h"

namespace fleetd {
namespace {

class Topics : public testing::Test {
  protected:
    // Runs before every test because agent() is shared state and one test clears the tenant id.
    void SetUp() override {
        agent().tenant_id = "tenant-7";
        agent().mac_address = "02:00:00:00:00:01";
    }
};

std::vector<std::string> topics_of(const std::vector<Subscription>& subs) {
    std::vector<std::string> out;
    // Appending " (control)" folds the control flag into the string, so one vector comparison
    // checks topic, flag and order together.
    for (const Subscription& s : subs) out.push_back(s.topic + (s.control ? " (control)" : ""));
    return out;
}

TEST_F(Topics, DeviceTopicJoinsFamilyTenantMacAndName) {
    EXPECT_EQ(device_topic("data", "deviceinfo"), "data/tenant-7/02:00:00:00:00:01/deviceinfo");
    agent().tenant_id.clear();  // before enrollment the element is empty
    EXPECT_EQ(device_topic("control", "config_request"), "control//02:00:00:00:00:01/config_request");
}

TEST_F(Topics, OverlayDataTopicNamesTheDeviceBeforeTheTenant) {
    EXPECT_EQ(vantra_data_topic(), "data/02:00:00:00:00:01/tenant-7/vantra_data");
}

TEST_F(Topics, NameIsTheLastElement) {
    EXPECT_EQ(topic_name("cmd/t/m/conf_req"), "conf_req");
    EXPECT_EQ(topic_name("conf_req"), "conf_req");
    // A trailing slash leaves an empty last element, so the name is empty rather than "m".
    EXPECT_EQ(topic_name("cmd/t/m/"), "");
}

// The three overlay command topics go between the six command topics and the three control topics,
// not after the control topics.
TEST_F(Topics, NineSubscriptionsOrTwelveOnOverlayModels) {
    const std::string p = "tenant-7/02:00:00:00:00:01/";
    std::vector<std::string> base = {"cmd/" + p + "actions",     "cmd/" + p + "remote_access",
                                     "cmd/" + p + "firmware_upgrade", "cmd/" + p + "snmpactions",
                                     "cmd/" + p + "bulk_config", "cmd/" + p + "ipsla"};
    std::vector<std::string> controls = {"control/" + p + "snmpmonitor (control)",
                                         "control/" + p + "devicetemplates (control)",
                                         "control/" + p + "vantra_conf (control)"};
    std::vector<std::string> plain = base;
    plain.insert(plain.end(), controls.begin(), controls.end());
    EXPECT_EQ(topics_of(subscriptions(false)), plain);

    std::vector<std::string> overlay = base;
    for (const char* name : {"conf_sync", "conf_req", "conf_hints"}) overlay.push_back("cmd/" + p + name);
    overlay.insert(overlay.end(), controls.begin(), controls.end());
    EXPECT_EQ(topics_of(subscriptions(true)), overlay);
}

}  // namespace
}  // namespace fleetd
