// The MQTT session with the controller's broker: TLS with the enrolled certificate, the last will,
// connection attempts, subscriptions, reconnection and the one publish operation.
#pragma once

#include <string_view>

namespace fleetd {

// Creates the client for the agent's MAC address; 0, or -1 when it could not be created.
[[nodiscard]] int mqtt_create_client();

// Sets up TLS and the last will and connects (up to 50 attempts 10 s apart); 0 once connected.
// Called by start-up; a stop request (signal) ends the attempts early with a failure.
[[nodiscard]] int mqtt_connect();

// Publishes with retain false while connected and returns the library's result; while
// disconnected the message is dropped (logged) and 4 (no connection) is returned.
int mqtt_publish(const char* topic, std::string_view payload, int qos);

bool mqtt_is_connected();

// Ends the session from any state: stops the network thread, disconnects (so no last will) and
// destroys the client. Any thread may call it, more than once ("kill_background", then the
// watchdog).
void mqtt_stop_client();

}  // namespace fleetd
