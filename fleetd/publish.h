// Publishing messages, and the work started on every MQTT connection.
#pragma once

#include <cstdint>
#include <string>

#include "fields.h"
#include "scheduler.h"

namespace fleetd {

// Publishes the message as one compact JSON object with QoS 0 (a missing message is logged).
void publish_message(const Json* message, const std::string& topic);

// Publishes a JSON object text as it is with QoS 0 (for members a message value cannot hold,
// such as a repeated name).
void publish_json_text(const std::string& text, const std::string& topic);

// {"request_id", "response_code"} on "cmd/<tenant>/<mac>/firmware_upgrade_response".
void publish_firmware_upgrade_response(const std::string& request_id, int32_t code);

// A bulk configuration response on "cmd/<tenant>/<mac>/bulk_config_response", also logged.
void publish_bulk_config_response(const Json& message);

// {"initial_request": bool} on "control/<tenant>/<mac>/config_request".
void publish_configuration_request();

// The periodic tasks of the agent's model, in their order, each due at once.
void add_periodic_tasks(TaskScheduler& tasks);

// A fresh scheduler with the periodic tasks of this model, the configuration request, and the
// scheduler thread started; run on every successful connection.
void start_connection_tasks();

}  // namespace fleetd
