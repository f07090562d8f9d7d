// The periodic tasks each connection starts: their order, and the model deciding which exist.
#include <gtest/gtest.h>

#include "agent.h"
#include "publish.h"

namespace fleetd {
namespace {

// The tasks every model gets, in registration order; task_names() is compared as an ordered list,
// so order matters.
const std::vector<std::string> kEveryModel = {
    "deviceinfo",  "resources", "leds",      "arp_table",                 "route_table",
    "nlbwmon",     "active_dhcp_leases",     "heartbeat", "firmware_upgrade_response", "internal_heartbeat"};

// Takes names by value so the shared list is copied, never changed, then appends more.
std::vector<std::string> with(std::vector<std::string> names, const std::vector<std::string>& more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

struct Case {
    std::optional<std::string> model;
    std::vector<std::string> tasks;
};

// The model alone decides whether the overlay tasks and "sim_info" are added; with no detected
// model only the common list remains.
TEST(PeriodicTasksTest, ModelDecidesTheOverlayAndSimPublishers) {
    const Case cases[] = {
        {"ORSO-LX2", with(kEveryModel, {"conf", "interfaces", "vantra_data", "sim_info"})},  // overlay, 2 SIMs
        {"ORSO-RX5", with(kEveryModel, {"conf", "interfaces", "vantra_data"})},              // overlay, no SIM
        {"ORSO-BX1", kEveryModel},
        {std::nullopt, kEveryModel},  // model not detected
    };
    for (const Case& c : cases) {
        agent().model = c.model;
        // The start function accepts every task without running it, so only registration is
        // observed.
        TaskScheduler tasks([](TaskFunction, std::shared_ptr<std::atomic<bool>>) { return true; });
        add_periodic_tasks(tasks);
        EXPECT_EQ(tasks.task_names(), c.tasks) << c.model.value_or("(none)");
    }
    // agent() is shared by the whole process, so the model is reset for the tests that follow.
    agent().model.reset();
}

}  // namespace
}  // namespace fleetd
