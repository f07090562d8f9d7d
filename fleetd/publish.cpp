#include "publish.h"

#include "agent.h"
#include "commands/commands.h"
#include "config_request.h"
#include "mqtt.h"
#include "orsolog.h"
#include "paths.h"
#include "scheduler.h"
#include "topics.h"
#include "unique.h"

namespace fleetd {
namespace {

struct PeriodicTask {
    const char* name;
    void (*function)();
    int64_t period;
    bool repeat;
};

void signal_liveness() {
    agent().liveness.store(1);
}

// Added on every connection, in this order; all are due at once and run at the first tick.
// Telemetry publishers join this table as their collectors are built.
constexpr PeriodicTask kPeriodicTasks[] = {
    {"firmware_upgrade_response", check_pending_firmware_upgrade, 0, false},
    {"internal_heartbeat", signal_liveness, 5, true},
};

}  // namespace

void publish_message(const Json* message, const std::string& topic) {
    if (message == nullptr) {
        log_error("Blobmsg data is NULL\n");
        return;
    }
    std::string text;
    try {
        text = message->dump();
    } catch (const Json::exception&) {
        log_error("Failed to format blobmsg JSON\n");
        return;
    }
    (void)mqtt_publish(topic.c_str(), text, 0);  // telemetry is best effort: the next period sends again
    log_debug("Message sent:- %s,%s\n", topic.c_str(), text.c_str());
}

void publish_firmware_upgrade_response(const std::string& request_id, int32_t code) {
    Json message = {{"request_id", request_id}, {"response_code", code}};
    publish_message(&message, device_topic("cmd", "firmware_upgrade_response"));
}

void publish_configuration_request() {
    Json message = Json::object();
    add_initial_request(message, kInitialStateFile);
    publish_message(&message, device_topic("control", "config_request"));
}

void start_connection_tasks() {
    TaskScheduler& tasks = scheduler();
    tasks.init();
    for (const PeriodicTask& periodic : kPeriodicTasks) {
        auto function = periodic.function;
        bool added = tasks.add_task(new_identifier(), [function](const std::atomic<bool>&) { function(); },
                                    periodic.name, periodic.period, periodic.repeat);
        if (!added) log_warn("Task table full: periodic task %s not added", periodic.name);
    }
    publish_configuration_request();
    tasks.start();
}

}  // namespace fleetd
