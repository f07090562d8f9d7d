// The "snmpmonitor" command: what it accepts, the device table and the one task per device, and
// the parts of a status run that need no SNMP agent (loopback only).
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "collectors/snmp_monitor.h"

namespace fleetd {
namespace {

using Runs = std::vector<std::pair<TaskFunction, std::shared_ptr<std::atomic<bool>>>>;

// A scheduler whose started runs are only held, as a worker would hold them while it runs.
TaskScheduler holding_scheduler(const std::shared_ptr<Runs>& runs) {
    // The run is never executed. The function and its cancel flag are kept in the shared list, so
    // whatever the function captures lives until the test clears the list. Returning true reports
    // the start as successful.
    return TaskScheduler([runs](TaskFunction function, std::shared_ptr<std::atomic<bool>> cancelled) {
        runs->emplace_back(std::move(function), std::move(cancelled));
        return true;
    });
}

// True when a log line of that level ends with the message.
bool logged(const std::string& log, const std::string& level, const std::string& message) {
    // The level must appear with a space on each side and the message must end the line. A line
    // holding the message in its middle does not count.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" " + level + " ") != std::string::npos && line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
            return true;
        }
    }
    return false;
}

// The table's log output is expected on stderr, so it is captured only around apply.
std::string apply_logged(SnmpDeviceTable& table, const Payload& payload) {
    testing::internal::CaptureStderr();
    table.apply(payload);
    return testing::internal::GetCapturedStderr();
}

Json device_json(const std::string& id, const std::string& ip = "192.0.2.10") {
    return {{"deviceid", id},
            {"ip", ip},
            {"snmpversion", "2c"},
            {"read_community", "public"},
            {"OIDs", Json::array({{{"key", "uptime"}, {"oid", ".1.3.6.1.2.1.1.3.0"}}})}};
}

// Wraps the devices in the SNMPDevices array that the command parses.
std::string command(const std::vector<Json>& devices) {
    return Json{{"SNMPDevices", devices}}.dump();
}

struct Refusal {
    const char* name;
    Payload payload;
    const char* error;
};

TEST(SnmpMonitorCommand, RefusedInputsAreLoggedAndScheduleNothing) {
    auto without = [](const char* key) {
        Json device = device_json("d1");
        device.erase(key);
        return command({device});
    };
    auto with = [](const char* key, Json value) {
        Json device = device_json("d1");
        device[key] = std::move(value);
        return command({device});
    };
    // A nullopt payload stands for no payload at all and is refused with the same error as
    // unparsable text.
    const Refusal cases[] = {
        {"no payload", std::nullopt, "Error parsing JSON"},
        {"not JSON", "{\"SNMPDevices\": [", "Error parsing JSON"},
        {"an array", "[]", "Error parsing JSON"},
        {"no device list", "{}", "SNMPDevices not found in JSON"},
        {"device list not an array", R"({"SNMPDevices": {"deviceid": "d1"}})", "SNMPDevices not found in JSON"},
        {"device not an object", R"({"SNMPDevices": ["d1"]})", "Invalid SNMP device format"},
        {"no deviceid", without("deviceid"), "Missing required fields in SNMP device JSON"},
        {"no ip", without("ip"), "Missing required fields in SNMP device JSON"},
        {"no snmpversion", without("snmpversion"), "Missing required fields in SNMP device JSON"},
        {"no read_community", without("read_community"), "Missing required fields in SNMP device JSON"},
        {"no OIDs", without("OIDs"), "Missing required fields in SNMP device JSON"},
        {"OIDs an object", with("OIDs", Json::object()), "Missing required fields in SNMP device JSON"},
        {"deviceid a number", with("deviceid", 7), "Missing required fields in SNMP device JSON"},
    };
    // Each case gets its own scheduler and table. An empty task list and a null find("d1") show
    // that no task and no record were stored.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        auto runs = std::make_shared<Runs>();
        TaskScheduler tasks = holding_scheduler(runs);
        SnmpDeviceTable table(tasks);
        std::string log = apply_logged(table, c.payload);
        EXPECT_TRUE(logged(log, "ERROR", c.error)) << log;
        EXPECT_TRUE(tasks.task_names().empty());
        EXPECT_EQ(table.find("d1"), nullptr);
    }
}

TEST(SnmpMonitorCommand, FieldsAreCappedAndIncompleteOidEntriesLeftOut) {
    auto runs = std::make_shared<Runs>();
    TaskScheduler tasks = holding_scheduler(runs);
    SnmpDeviceTable table(tasks);
    std::string id(70, 'i');
    Json oids = Json::array({{{"key", "first"}, {"oid", "1.3.6.1.2.1.1.5.0"}},
                             {{"key", "no oid"}},
                             {{"oid", "1.3.6.1.2.1.1.6.0"}},
                             {{"key", 5}, {"oid", "1.3.6.1.2.1.1.7.0"}},
                             "1.3.6.1.2.1.1.1.0",
                             {{"key", std::string(80, 'k')}, {"oid", std::string(140, '1')}}});
    Json device = {{"deviceid", id},
                   {"ip", "192.0.2.100-and-more"},
                   {"snmpversion", "2c-extra"},
                   {"read_community", std::string(70, 'c')},
                   {"OIDs", oids}};
    // A bad element does not stop the ones after it.
    std::string log = apply_logged(table, command({Json("not a device"), device}));
    EXPECT_TRUE(logged(log, "ERROR", "Invalid SNMP device format")) << log;

    // The record is found under the id cut to 63 characters.
    std::shared_ptr<const SnmpDevice> held = table.find(id.substr(0, 63));
    ASSERT_NE(held, nullptr) << log;
    EXPECT_EQ(held->id, std::string(63, 'i'));
    EXPECT_EQ(held->ip, "192.0.2.100-and");
    EXPECT_EQ(held->version, "2c-");
    EXPECT_EQ(held->community, std::string(63, 'c'));
    // Of six OID entries only two survive. Dropped are an entry without oid, one without key, one
    // with a numeric key, and a bare string; the long entry is kept but cut.
    ASSERT_EQ(held->oids.size(), 2u);
    EXPECT_EQ(held->oids[0].key, "first");
    EXPECT_EQ(held->oids[0].oid, "1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(held->oids[1].key, std::string(63, 'k'));
    EXPECT_EQ(held->oids[1].oid, std::string(127, '1'));
    // Each device gets one task, and every task is named "snmpmonitor".
    EXPECT_EQ(tasks.task_names(), std::vector<std::string>{"snmpmonitor"});
}

TEST(SnmpMonitorCommand, TheSameDeviceTwiceLeavesOneTaskAndOthersStay) {
    auto runs = std::make_shared<Runs>();
    TaskScheduler tasks = holding_scheduler(runs);
    SnmpDeviceTable table(tasks);
    std::string first = apply_logged(table, command({device_json("d1"), device_json("d2")}));
    // A device first seen logs a WARN that it was not found, then the INFO that it was added.
    EXPECT_TRUE(logged(first, "WARN", "SNMP device with ID d1 not found")) << first;
    EXPECT_TRUE(logged(first, "INFO", "Added SNMP device with ID: d1")) << first;

    // Named twice in one list, then again in a list that leaves d2 out.
    apply_logged(table, command({device_json("d1", "192.0.2.11"), device_json("d1", "192.0.2.12")}));
    // Naming a known device again stops and removes its task and record, then adds the new one.
    std::string again = apply_logged(table, command({device_json("d1", "192.0.2.13")}));
    EXPECT_TRUE(logged(again, "INFO", "Removing SNMP task for device ID: d1")) << again;
    EXPECT_TRUE(logged(again, "INFO", "Stopped task for device ID: d1")) << again;
    EXPECT_TRUE(logged(again, "INFO", "Removed SNMP device with ID: d1")) << again;

    // d1 keeps one task although it was named three times, with the last ip. d2 keeps its task and
    // record even though the later lists leave it out.
    EXPECT_EQ(tasks.task_names(), (std::vector<std::string>{"snmpmonitor", "snmpmonitor"}));
    EXPECT_EQ(table.find("d1")->ip, "192.0.2.13");
    EXPECT_EQ(table.find("d2")->ip, "192.0.2.10");
    // Task ids are the device ids, so each device's task can be cancelled directly.
    EXPECT_TRUE(tasks.cancel_task("d1"));
    EXPECT_TRUE(tasks.cancel_task("d2"));
    EXPECT_TRUE(tasks.task_names().empty());
}

TEST(SnmpMonitorCommand, ALongDeviceIdNamesItsTaskByItsFirst36Characters) {
    auto runs = std::make_shared<Runs>();
    TaskScheduler tasks = holding_scheduler(runs);
    SnmpDeviceTable table(tasks);
    std::string id = "0f6c1f5e-7d6c-4a8e-9d7b-3c2a1b0e9f8d/switch-port-24";
    ASSERT_GT(id.size(), kTaskIdMax);
    // By the test's name the cut keeps the first 36 characters, here the UUID part before the
    // slash.
    EXPECT_EQ(snmp_task_id(id), id.substr(0, kTaskIdMax));

    apply_logged(table, command({device_json(id)}));
    std::string again = apply_logged(table, command({device_json(id, "192.0.2.20")}));
    EXPECT_TRUE(logged(again, "INFO", "Stopped task for device ID: " + id)) << again;
    EXPECT_EQ(tasks.task_names(), std::vector<std::string>{"snmpmonitor"});
    EXPECT_EQ(table.find(id)->ip, "192.0.2.20");
    // The task is keyed by the cut id, so cancelling by the full id finds nothing. The table still
    // finds the record by its full id.
    EXPECT_FALSE(tasks.cancel_task(id));
    EXPECT_TRUE(tasks.cancel_task(id.substr(0, kTaskIdMax)));
}

TEST(SnmpMonitorCommand, AReplacedRecordLivesUntilTheRunHoldingItEnds) {
    auto runs = std::make_shared<Runs>();
    TaskScheduler tasks = holding_scheduler(runs);
    SnmpDeviceTable table(tasks);
    apply_logged(table, command({device_json("d1", "192.0.2.30")}));
    std::weak_ptr<const SnmpDevice> old_record = table.find("d1");
    // Any time at or past the first due time starts the run. max/2 is far past it and holds the
    // started run in runs.
    tasks.tick(std::numeric_limits<int64_t>::max() / 2);  // the task is due: its run starts and is held
    ASSERT_EQ(runs->size(), 1u);

    apply_logged(table, command({device_json("d1", "192.0.2.31")}));
    EXPECT_EQ(table.find("d1")->ip, "192.0.2.31");
    // The table already points at the new record, but the held run still keeps the old one alive.
    std::shared_ptr<const SnmpDevice> still = old_record.lock();
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->ip, "192.0.2.30");
    EXPECT_TRUE(runs->front().second->load());  // the old run is told to stop
    still.reset();

    // Clearing the list destroys the held function, which drops the last owner of the old record.
    runs->clear();  // the run ends
    EXPECT_TRUE(old_record.expired());
    EXPECT_EQ(tasks.task_names(), std::vector<std::string>{"snmpmonitor"});
}

TEST(SnmpMonitorCommand, ADeviceThatFindsTheTaskTableFullIsLogged) {
    auto runs = std::make_shared<Runs>();
    TaskScheduler tasks = holding_scheduler(runs);
    // The table is filled with repeating tasks, so no tick can free a slot.
    for (size_t i = 0; i < TaskScheduler::kCapacity; ++i) {
        ASSERT_TRUE(tasks.add_task(std::to_string(i), [](const std::atomic<bool>&) {}, "p", 60, true));
    }
    SnmpDeviceTable table(tasks);
    std::string log = apply_logged(table, command({device_json("d1")}));
    // A full task table is logged as a WARN for the device, and no task is added.
    EXPECT_TRUE(logged(log, "WARN", "Task table full: SNMP device d1 is not polled")) << log;
    EXPECT_EQ(tasks.task_names().size(), TaskScheduler::kCapacity);
}

TEST(SnmpMonitorCommand, TheAgentsCommandSchedulesOnTheAgentsScheduler) {
    // scheduler() is one shared instance, so it is emptied before and after, leaving later tests
    // an empty table.
    scheduler().init();
    testing::internal::CaptureStderr();
    snmpmonitor(command({device_json("agent-scheduler-device")}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged(log, "INFO", "Added SNMP device with ID: agent-scheduler-device")) << log;
    EXPECT_EQ(scheduler().task_names(), std::vector<std::string>{"snmpmonitor"});
    EXPECT_TRUE(scheduler().cancel_task("agent-scheduler-device"));
    scheduler().init();
}

struct StatusRun {
    const char* name;
    SnmpDevice device;
    bool cancelled;
    bool published;
    const char* message;  // the status message when published
    const char* level;
    const char* line;     // a line the run logs
};

// Runs against 127.0.0.1, which answers ping; none of them sends an SNMP request.
TEST(SnmpStatus, RunsThatNeedNoAnswerFromAnAgent) {
    // A device lists id, ip, version, community and OIDs. Version "2" is refused, while "2c" and
    // "1" are accepted.
    const StatusRun cases[] = {
        {"unsupported version", {"d1", "127.0.0.1", "2", "public", {{"name", "1.3.6.1.2.1.1.5.0"}}}, false, false,
         "", "ERROR", "Unsupported SNMP version for device d1"},
        {"no OIDs", {"d2", "127.0.0.1", "2c", "public", {}}, false, true,
         R"({"devices":[{"deviceid":"d2","status":"up","values":[]}]})", "INFO",
         "Collected SNMP monitor status for device d2"},
        {"unparsable OID", {"d3", "127.0.0.1", "1", "public", {{"bad", "1.3.six.1"}}}, false, true,
         R"({"devices":[{"deviceid":"d3","status":"up","values":[]}]})", "ERROR",
         "Failed to parse OID 1.3.six.1 for device d3"},
        {"cancelled before its first OID", {"d4", "127.0.0.1", "2c", "public", {{"name", ".1.3.6.1.2.1.1.5.0"}}},
         true, false, "", "INFO", "SNMP monitor run for device d4 stopped: its task was cancelled"},
    };
    for (const StatusRun& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is already set before the call, so d4 stops before its first OID is requested.
        std::atomic<bool> cancelled{c.cancelled};
        Json message;
        testing::internal::CaptureStderr();
        // Unsupported versions and cancelled runs publish nothing. A run with no OIDs, or with
        // only an unparsable one that is logged and skipped, still publishes status "up" with an
        // empty values list.
        bool published = collect_snmp_status(c.device, cancelled, message);
        std::string log = testing::internal::GetCapturedStderr();
        // Every case, including the refused version and the cancelled run, logs a successful ping,
        // so the ping comes before those checks.
        EXPECT_TRUE(logged(log, "INFO", "Device " + c.device.id + " is reachable (ping succeeded)")) << log;
        EXPECT_TRUE(logged(log, c.level, c.line)) << log;
        EXPECT_EQ(published, c.published);
        if (c.published) {
            EXPECT_EQ(message.dump(), c.message);
        }
        // No run reached an SNMP response, so none may log a response error.
        EXPECT_EQ(log.find("Error in SNMP response"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace fleetd
