// From a received message to a one-shot task, or to nothing.
#include <gtest/gtest.h>

#include "collectors/snmp_monitor.h"
#include "dispatch.h"

namespace fleetd {
namespace {

// The function given to the scheduler returns true for every task and never runs it, so tests can
// inspect the scheduled task names without any command executing.
TaskScheduler recording_scheduler() {
    return TaskScheduler([](TaskFunction, std::shared_ptr<std::atomic<bool>>) { return true; });
}

// Only the last topic segment, "no_such_thing", is looked up. The receipt line and the miss go to
// stdout, and no task is added.
TEST(Dispatch, UnknownNameIsReportedAndStartsNothing) {
    TaskScheduler tasks = recording_scheduler();
    testing::internal::CaptureStdout();
    dispatch_message(tasks, "cmd/t/02:00:00:00:00:01/no_such_thing", "{}", 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Received message on topic 'cmd/t/02:00:00:00:00:01/no_such_thing'\n"
              "No handler found for: no_such_thing\n");
    EXPECT_TRUE(tasks.task_names().empty());
}

// The task is named by the whole topic, while only its last segment selects the handler.
TEST(Dispatch, KnownNameBecomesAOneShotTaskNamedByTheWholeTopic) {
    TaskScheduler tasks = recording_scheduler();
    testing::internal::CaptureStderr();
    dispatch_message(tasks, "control/t/m/vantra_conf", R"({"sio_url":"x"})", 15);
    std::string err = testing::internal::GetCapturedStderr();
    size_t adding = err.find("Adding Task for subscribe\n");
    ASSERT_NE(adding, std::string::npos) << err;
    // Searching from the position of the "Adding" line checks that "Added" comes after it, not
    // merely that both appear.
    EXPECT_NE(err.find("Added Task for subscribe\n", adding), std::string::npos) << err;
    EXPECT_EQ(tasks.task_names(), std::vector<std::string>{"control/t/m/vantra_conf"});
    EXPECT_NE(find_handler("vantra_conf"), nullptr);
    EXPECT_EQ(find_handler("vantra_conf_extra"), nullptr);
}

// Each of the twelve command names maps to its own handler function, compared as function
// pointers.
TEST(Dispatch, EachNameReachesItsOwnHandler) {
    const std::pair<std::string_view, CommandHandler> routes[] = {
        {"remote_access", remote_access},
        {"firmware_upgrade", firmware_upgrade},
        {"actions", actions},
        {"snmpmonitor", snmpmonitor},
        {"snmpactions", snmpactions},
        {"ipsla", ipsla},
        {"devicetemplates", devicetemplates},
        {"bulk_config", bulk_config},
        {"conf_sync", conf_sync},
        {"conf_req", conf_req},
        {"conf_hints", conf_hints},
        {"vantra_conf", vantra_conf},
    };
    for (const auto& [name, handler] : routes) EXPECT_EQ(find_handler(name), handler) << name;
    // Names are compared whole: a topic family or a longer name is no match.
    EXPECT_EQ(find_handler("bulk_config_response"), nullptr);
    EXPECT_EQ(find_handler("firmware_upgrade_response"), nullptr);
    EXPECT_EQ(find_handler("action"), nullptr);
    EXPECT_EQ(find_handler("conf"), nullptr);
}

// The table is first filled to kCapacity with unrelated tasks.
TEST(Dispatch, ACommandIsDroppedAndSaidSoWhenTheTableIsFull) {
    TaskScheduler tasks = recording_scheduler();
    for (size_t i = 0; i < TaskScheduler::kCapacity; ++i) {
        ASSERT_TRUE(tasks.add_task(std::to_string(i), [](const std::atomic<bool>&) {}, "p", 60, true));
    }
    testing::internal::CaptureStderr();
    // The scheduler logs "Adding" but never "Added" and reports the dropped topic, and the task
    // count stays at capacity.
    dispatch_message(tasks, "control/t/m/vantra_conf", "{}", 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Adding Task for subscribe\n"), std::string::npos);
    EXPECT_EQ(err.find("Added Task for subscribe"), std::string::npos);
    EXPECT_NE(err.find("Task table full: dropped the command on topic control/t/m/vantra_conf"), std::string::npos);
    EXPECT_EQ(tasks.task_names().size(), TaskScheduler::kCapacity);
}

}  // namespace
}  // namespace fleetd
