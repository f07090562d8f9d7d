/*
 * Turns collector output into compact JSON and publishes it with QoS 0 through mqtt_publish,
 * ignoring the result, so telemetry is best effort. The kPeriodicTasks table drives
 * add_periodic_tasks, which uses model_has_task to skip rows the agent's model lacks.
 * start_connection_tasks runs on each connection: it resets the scheduler, adds the tasks, sends
 * the configuration request, and only then starts the scheduler thread.
 */
#include "publish.h"

#include "agent.h"
#include "collectors/collectors.h"
#include "commands/commands.h"
#include "config_request.h"
#include "libmodel.h"
#include "mqtt.h"
#include "orsolog.h"
#include "paths.h"
#include "scheduler.h"
#include "topics.h"
#include "unique.h"

namespace fleetd {
namespace {

// Which models get a task.
enum class Models { all, vantra_compatible, with_sim };

// period and repeat go straight to add_task. The firmware upgrade check is the one row with period
// 0 and repeat false, making it a single run at the first tick.
struct PeriodicTask {
    const char* name;
    void (*function)();
    int64_t period;
    bool repeat;
    Models models;
};

// A collector reading the router's own sources.
template <bool (*collect)(Json&, const Sources&)>
bool from_router(Json& message) {
    // router_sources() is fetched again on each run of the task, not once at registration.
    return collect(message, router_sources());
}

// An empty message, the collector, and a publish only when the collector succeeded.
template <typename Collect>
bool publish_collected(const std::string& topic, Collect collect) {
    // Starting from an empty object means a failed collector publishes nothing, not a partial
    // message.
    Json message = Json::object();
    if (!collect(message)) return false;
    publish_message(&message, topic);
    return true;
}

// The usual telemetry publisher: data/<tenant>/<mac>/<name>.
template <typename Collect>
void publish_data(const char* name, Collect collect) {
    (void)publish_collected(device_topic("data", name), collect);  // a failed period was logged by its collector
}

void publish_heartbeat() {
    // Only the heartbeat and vantra paths log here; publish_data leaves the logging to the
    // collector.
    if (!publish_collected(device_topic("data", "heartbeat"), collect_heartbeat)) {
        log_error("Failed to construct heartbeat payload");
    }
}

void publish_vantra_data() {
    if (!publish_collected(vantra_data_topic(), from_router<collect_vantra_data>)) {
        log_warn("publish_vantra_data: no data to publish");
    }
}

void signal_liveness() {
    agent().liveness.store(1);
}

// Added on every connection, in this order; all are due at once and run at the first tick.
constexpr PeriodicTask kPeriodicTasks[] = {
    {"deviceinfo", [] { publish_data("deviceinfo", from_router<collect_device_info>); }, 60, true,
     Models::all},
    {"resources", [] { publish_data("resources", from_router<collect_resources>); }, 60, true,
     Models::all},
    {"leds", [] { publish_data("leds", from_router<collect_leds>); }, 60, true, Models::all},
    {"arp_table", [] { publish_data("arp_table", from_router<collect_arp_table>); }, 60, true,
     Models::all},
    {"route_table", [] { publish_data("route_table", from_router<collect_route_table>); }, 60, true,
     Models::all},
    {"nlbwmon", [] { publish_data("nlbwmon", from_router<collect_nlbwmon>); }, 60, true, Models::all},
    {"active_dhcp_leases",
     [] { publish_data("active_dhcp_leases", from_router<collect_dhcp_leases>); }, 60, true,
     Models::all},
    {"heartbeat", publish_heartbeat, 10, true, Models::all},
    {"firmware_upgrade_response", check_pending_firmware_upgrade, 0, false, Models::all},
    {"internal_heartbeat", signal_liveness, 5, true, Models::all},
    {"conf", [] { publish_data("conf", [](Json& m) { return collect_uci_config(m); }); }, 60, true,
     Models::vantra_compatible},
    {"interfaces", [] { publish_data("interfaces", from_router<collect_interfaces>); }, 60, true,
     Models::vantra_compatible},
    {"vantra_data", publish_vantra_data, 60, true, Models::vantra_compatible},
    {"sim_info", [] { publish_data("sim_info", from_router<collect_sim_info>); }, 60, true,
     Models::with_sim},
};

bool model_has_task(Models models) {
    switch (models) {
        case Models::all: return true;
        case Models::vantra_compatible: return is_vantra_compatible(agent_model()) != 0;
        case Models::with_sim: return has_sim(agent_model()) != 0;
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

}  // namespace

void publish_message(const Json* message, const std::string& topic) {
    if (message == nullptr) {
        log_error("Blobmsg data is NULL\n");
        return;
    }
    std::string text;
    // A dump that throws drops the message with a log instead of letting the exception reach the
    // task or command that called it.
    try {
        text = message->dump();
    } catch (const Json::exception&) {
        log_error("Failed to format blobmsg JSON\n");
        return;
    }
    publish_json_text(text, topic);
}

void publish_json_text(const std::string& text, const std::string& topic) {
    (void)mqtt_publish(topic.c_str(), text, 0);  // telemetry is best effort: the next period sends again
    // Logged even when the publish failed or was dropped.
    log_debug("Message sent:- %s,%s\n", topic.c_str(), text.c_str());
}

void publish_firmware_upgrade_response(const std::string& request_id, int32_t code) {
    Json message = {{"request_id", request_id}, {"response_code", code}};
    publish_message(&message, device_topic("cmd", "firmware_upgrade_response"));
}

void publish_bulk_config_response(const Json& message) {
    publish_message(&message, device_topic("cmd", "bulk_config_response"));
    log_debug("Response JSON: %s", message.dump().c_str());
}

void publish_configuration_request() {
    Json message = Json::object();
    add_initial_request(message, kInitialStateFile);
    publish_message(&message, device_topic("control", "config_request"));
}

void add_periodic_tasks(TaskScheduler& tasks) {
    for (const PeriodicTask& periodic : kPeriodicTasks) {
        if (!model_has_task(periodic.models)) continue;
        auto function = periodic.function;
        // The function pointer is copied into the closure. The stop flag the scheduler passes is
        // ignored, so a started task runs to its end.
        bool added = tasks.add_task(new_identifier(), [function](const std::atomic<bool>&) { function(); },
                                    periodic.name, periodic.period, periodic.repeat);
        // A full table only warns, and the loop still tries the rows after it.
        if (!added) log_warn("Task table full: periodic task %s not added", periodic.name);
    }
}

void start_connection_tasks() {
    TaskScheduler& tasks = scheduler();
    tasks.init();
    add_periodic_tasks(tasks);
    // This is published before tasks.start(), so the request goes out ahead of the first tick's
    // telemetry. mqtt_connected is already true here because on_connected sets it first, so the
    // request is not dropped.
    publish_configuration_request();
    tasks.start();
}

}  // namespace fleetd
