#include "mqtt.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "agent.h"
#include "clock.h"
#include "dispatch.h"
#include "fields.h"
#include "libmodel.h"
#include "orsolog.h"
#include "publish.h"
#include "scheduler.h"
#include "signals.h"
#include "topics.h"

namespace fleetd {
namespace {

constexpr int kPort = 8883;
constexpr int kKeepAlive = 10;
constexpr int kAttempts = 50;
constexpr int kRetrySeconds = 10;
constexpr const char* kCaFile = "/etc/mqtt/1/ca.crt";
constexpr const char* kCertFile = "/etc/mqtt/1/client.crt";
constexpr const char* kKeyFile = "/etc/mqtt/client.key";
constexpr const char* kWillTopic = "device-offline";
// How long stopping waits for the network thread; it may sit in a blocking connect.
constexpr auto kStopWait = std::chrono::seconds(5);
// How long a connection may take to be answered: one and a half keep-alive periods.
constexpr auto kHandshakeWait = std::chrono::seconds(15);

// A wait between attempts; true when the wait was cut short by a stop request.
using Sleep = std::function<bool(std::chrono::milliseconds)>;

struct Session {
    mosquitto* client = nullptr;
    // Publishers hold it shared while they use the client; destroying the client takes it whole.
    std::shared_mutex client_mutex;
    // Stops run one at a time: the watchdog may stop while a "kill_background" stop still waits.
    std::mutex stop_mutex;

    std::thread network;
    std::mutex mutex;  // guards the fields below
    std::condition_variable wake;
    bool stopping = false;
    bool network_running = false;
    bool reconnect_pending = false;
    bool connected_pending = false;  // the on-connected steps are due on the network thread

    // Written by the thread that runs the connect procedure, the only one driving the library then.
    std::atomic<bool> handshaking{false};
    int connack = -1;  // the broker's answer to the last connection request, -1 while none came
};

Session& session() {
    // Never destroyed: the network thread and workers may still reach it at exit.
    static Session* instance = new Session();
    return *instance;
}

// Waits on the network thread; true when a stop was requested.
bool network_sleep(std::chrono::milliseconds span) {
    Session& s = session();
    std::unique_lock lock(s.mutex);
    return s.wake.wait_for(lock, span, [&] { return s.stopping; });
}

void on_log(mosquitto*, void*, int level, const char* text) {
    switch (level) {
        case MOSQ_LOG_ERR: log_error("MQTT: %s", text); break;
        case MOSQ_LOG_WARNING: log_warn("MQTT: %s", text); break;
        case MOSQ_LOG_INFO:
        case MOSQ_LOG_NOTICE: log_info("MQTT: %s", text); break;
        case MOSQ_LOG_DEBUG:
        case MOSQ_LOG_SUBSCRIBE:
        case MOSQ_LOG_UNSUBSCRIBE:
        case MOSQ_LOG_WEBSOCKETS: log_trace("MQTT: %s", text); break;
        default: log_debug("MQTT(0x%02x): %s", static_cast<unsigned>(level), text); break;
    }
}

void subscribe_all(mosquitto* client) {
    for (const Subscription& sub : subscriptions(is_vantra_compatible(agent_model()) != 0)) {
        int rc = mosquitto_subscribe(client, nullptr, sub.topic.c_str(), 0);
        if (rc == MOSQ_ERR_SUCCESS) {
            log_info(sub.control ? "Subscribed to control topic: %s\n" : "Subscribed to topic: %s\n", sub.topic.c_str());
        } else {
            log_error(sub.control ? "Failed to subscribe to control topic: %s, error: %s\n"
                                  : "Failed to subscribe to topic: %s, error: %s\n",
                      sub.topic.c_str(), mosquitto_strerror(rc));
        }
    }
}

// Connections are only made by the connect procedure, which waits for the broker's answer itself.
void on_connect(mosquitto*, void*, int rc) {
    session().connack = rc;
}

// The connection is up: subscriptions and a fresh scheduler, on the network thread.
void on_connected(mosquitto* client) {
    agent().mqtt_connected.store(true);
    subscribe_all(client);
    start_connection_tasks();
}

void on_disconnect(mosquitto*, void*, int rc) {
    Session& s = session();
    if (s.handshaking) return;  // a connection that never came up: the connect procedure reports it
    agent().mqtt_connected.store(false);
    log_info("Disconnected from the MQTT broker with return code %d\n", rc);
    // No telemetry and no new command runs while disconnected.
    scheduler().stop();
    if (rc == 0) return;
    // Reconnecting inside a callback would run the library re-entrantly: the network thread does
    // it once the callback has returned.
    std::lock_guard lock(s.mutex);
    s.reconnect_pending = true;
}

void on_message(mosquitto*, void*, const mosquitto_message* message) {
    dispatch_message(scheduler(), message->topic, message->payload, message->payloadlen);
}

int connect_procedure(const Sleep& sleep);

void reconnect() {
    if (network_sleep(seconds(kRetrySeconds))) return;
    log_info("Unexpected disconnection. Attempting to reconnect...\n");
    if (connect_procedure(network_sleep) != 0) log_error("Reconnection attempt failed. Will retry...\n");
}

void network_loop() {
    Session& s = session();
    while (true) {
        {
            std::unique_lock lock(s.mutex);
            if (s.stopping) break;
            if (s.connected_pending) {
                s.connected_pending = false;
                lock.unlock();
                on_connected(s.client);
                continue;
            }
            if (s.reconnect_pending) {
                s.reconnect_pending = false;
                lock.unlock();
                reconnect();
                continue;
            }
        }
        // Without a connection, or after an error the library reported no disconnect for, the
        // loop returns at once: wait instead of spinning (the watchdog ends a session stuck so).
        if (mosquitto_loop(s.client, 1000, 1) != MOSQ_ERR_SUCCESS) {
            std::unique_lock lock(s.mutex);
            s.wake.wait_for(lock, seconds(0.5),
                            [&] { return s.stopping || s.reconnect_pending || s.connected_pending; });
        }
    }
    std::lock_guard lock(s.mutex);
    s.network_running = false;
    s.wake.notify_all();
}

void request_on_connected() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    s.connected_pending = true;
}

void start_network_thread() {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    if (s.network_running) return;
    try {
        s.network = std::thread(network_loop);
        s.network_running = true;
        log_info("MQTT Loop thread started.\n");
    } catch (const std::system_error&) {
        log_error("Failed to create MQTT loop thread\n");
    }
}

bool set_up_tls(mosquitto* client) {
    if (mosquitto_tls_set(client, kCaFile, nullptr, kCertFile, kKeyFile, nullptr) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_tls_opts_set(client, 1, "tlsv1.2", nullptr) != MOSQ_ERR_SUCCESS) return false;
    return mosquitto_tls_insecure_set(client, agent().allow_insecure) == MOSQ_ERR_SUCCESS;
}

bool set_will(mosquitto* client) {
    Json will = {{"mac", agent().mac_address}, {"tenant", agent().tenant_id}, {"status", "graceful_exit"}};
    std::string payload;
    try {
        payload = will.dump();
    } catch (const Json::exception&) {
        return false;
    }
    return mosquitto_will_set(client, kWillTopic, static_cast<int>(payload.size()), payload.data(), 0, false) ==
           MOSQ_ERR_SUCCESS;
}

// Drives the library on this thread until the broker has answered the connection (the TLS
// handshake and CONNACK complete in the loop); a refused handshake is then a connect result.
int complete_handshake(mosquitto* client) {
    Session& s = session();
    s.connack = -1;
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeWait;
    while (s.connack < 0) {
        if (int rc = mosquitto_loop(client, 100, 1); rc != MOSQ_ERR_SUCCESS) return rc;
        if (std::chrono::steady_clock::now() > deadline) return MOSQ_ERR_KEEPALIVE;
    }
    if (s.connack == 0) return MOSQ_ERR_SUCCESS;
    log_error("Failed to connect, return code %d\n", s.connack);
    // CONNACK 4 and 5: bad user name or password, not authorised.
    return s.connack == 4 || s.connack == 5 ? MOSQ_ERR_AUTH : MOSQ_ERR_CONN_REFUSED;
}

int connect_procedure(const Sleep& sleep) {
    mosquitto* client = session().client;
    // Missing or unusable certificate files are the same failure as a handshake that fails.
    if (!set_up_tls(client)) {
        log_error("TLS/SSL setup failed, check certificates and paths\n");
        return 1;
    }
    if (!set_will(client)) {
        std::fputs("Failed to set Last Will and Testament (LWT)\n", stderr);
        return -1;
    }
    std::fputs("Successfully set Last Will and Testament (LWT)\n", stderr);

    const std::string host = agent().broker_host;
    Session& s = session();
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        agent().liveness.store(1);
        s.handshaking = true;
        int rc = mosquitto_connect(client, host.c_str(), kPort, kKeepAlive);
        if (rc == MOSQ_ERR_SUCCESS) rc = complete_handshake(client);
        s.handshaking = false;
        switch (rc) {
            case MOSQ_ERR_SUCCESS:
                log_info("Connected to broker successfully.\n");
                request_on_connected();
                start_network_thread();
                return 0;
            case MOSQ_ERR_NO_CONN:
            case MOSQ_ERR_ERRNO:
                log_info("Reconnection attempt %d failed out of %d, retrying in %d seconds...\n", attempt, kAttempts,
                         kRetrySeconds);
                if (sleep(seconds(kRetrySeconds))) return 1;
                break;
            case MOSQ_ERR_TLS:
                log_error("TLS/SSL setup failed, check certificates and paths\n");
                return 1;
            case MOSQ_ERR_AUTH:
                log_error("Authentication failed, check credentials\n");
                return 1;
            default:
                log_error("Connection failed with error: %s\n", mosquitto_strerror(rc));
                return 1;
        }
    }
    log_error("Failed to connect after %d attempts.\n", kAttempts);
    return 1;
}

}  // namespace

int mqtt_create_client() {
    AgentState& state = agent();
    if (state.mac_address.empty()) {
        std::fputs("MAC address not set\n", stderr);
        return -1;
    }
    state.mqtt_connected.store(false);
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(state.mac_address.c_str(), true, nullptr);
    if (client == nullptr) {
        std::fputs("Failed to initialize MQTT client\n", stderr);
        return -1;
    }
    // Publishers on other threads use the client while the network thread runs its loop.
    mosquitto_threaded_set(client, true);
    mosquitto_log_callback_set(client, on_log);
    mosquitto_message_callback_set(client, on_message);
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    session().client = client;
    return 0;
}

int mqtt_connect() {
    return connect_procedure(sleep_unless_signalled);
}

int mqtt_publish(const char* topic, std::string_view payload, int qos) {
    Session& s = session();
    std::shared_lock lock(s.client_mutex);
    if (!agent().mqtt_connected.load() || s.client == nullptr) {
        log_warn("MQTT client not connected; dropping publish for topic=%s", topic ? topic : "(null)");
        return MOSQ_ERR_NO_CONN;
    }
    int rc = mosquitto_publish(s.client, nullptr, topic, static_cast<int>(payload.size()), payload.data(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS) log_warn("MQTT publish to %s failed: %s", topic, mosquitto_strerror(rc));
    return rc;
}

bool mqtt_is_connected() {
    return agent().mqtt_connected.load();
}

void mqtt_stop_client() {
    Session& s = session();
    std::lock_guard stop(s.stop_mutex);
    agent().mqtt_connected.store(false);
    bool ended;
    {
        std::unique_lock lock(s.mutex);
        s.stopping = true;
        s.wake.notify_all();
        ended = s.wake.wait_for(lock, kStopWait, [&] { return !s.network_running; });
    }
    if (!ended) {
        // Stuck in a blocking connect: leave it, and the client with it, to the process's end. A
        // later stop (the watchdog after "kill_background") must not destroy the client under it.
        if (s.network.joinable()) s.network.detach();
        return;
    }
    if (s.network.joinable()) s.network.join();
    std::unique_lock lock(s.client_mutex);
    if (s.client == nullptr) return;
    // With the network thread gone the library only queues the DISCONNECT: write it out, or the
    // broker sees the connection drop and publishes the last will.
    if (mosquitto_disconnect(s.client) == MOSQ_ERR_SUCCESS) {
        if (int rc = mosquitto_loop_write(s.client, 1); rc != MOSQ_ERR_SUCCESS) {
            log_warn("MQTT: DISCONNECT not sent, the broker publishes the last will: %s", mosquitto_strerror(rc));
        }
    }
    mosquitto_destroy(s.client);
    s.client = nullptr;
    mosquitto_lib_cleanup();
}

}  // namespace fleetd
