#include "startup.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "agent.h"
#include "auth.h"
#include "clock.h"
#include "config.h"
#include "exit.h"
#include "file_utils.h"
#include "https.h"
#include "identity.h"
#include "keys.h"
#include "local_publish.h"
#include "memory.h"
#include "mqtt.h"
#include "orso/base64.h"
#include "orsolog.h"
#include "self_update.h"
#include "paths.h"
#include "signals.h"
#include "version.h"
#include "watchdog.h"

namespace fleetd {
namespace {

constexpr int kEnrollRetrySeconds = 30;

std::mutex log_mutex;

void lock_log(bool lock, void*) {
    if (lock) {
        log_mutex.lock();
    } else {
        log_mutex.unlock();
    }
}

void set_up_logging() {
    log_set_lock(lock_log, nullptr);
    log_set_level(ORSOLOG_TRACE);
    log_set_quiet(false);
    log_add_syslog(ORSOLOG_INFO);
    log_set_ident("orso-agent");
}

// The base64 text of a fresh certificate request for the MAC address; the key goes to its file.
std::optional<std::string> certificate_request() {
    std::optional<std::string> pem = make_key_and_request(agent().mac_address, std::string(kMqttDir) + "/client.key");
    if (!pem) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pem->data());
    return orso::base64_encode(std::span(bytes, pem->size()));
}

}  // namespace

void run_agent() {
    use_one_heap();
    // Lines reach a log file as they are printed, also when standard output is not a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    https_global_init();

    set_up_logging();
    log_info("ORSO-Agent Version: %s\n", agent_version());
    log_info("ORSO-Agent starting...");
    install_signal_handlers();
    load_configuration(kConfigFile);
    detect_model();
    check_for_update();
    ensure_directory(kMqttDir);
    read_mac_address();
    if (agent().mac_address.empty()) agent_exit(1);
    if (start_local_publish() != 0) log_error("Failed to start UBUS server for orso.mqtt\n");

    std::optional<std::string> csr = certificate_request();
    if (!csr) agent_exit(1);

    while (enrollment_cycle(agent().mac_address, *csr) != 0) {
        log_info("API request failed, retrying in 30 seconds...");
        if (sleep_unless_signalled(seconds(kEnrollRetrySeconds))) exit_on_signal();
    }

    if (mqtt_create_client() != 0 || mqtt_connect() != 0) {
        if (sleep_unless_signalled(std::chrono::milliseconds(0))) exit_on_signal();
        log_error("Failed to connect to MQTT broker.");
        agent_exit(1);
    }
    // Enrollment parsed the whole CA bundle and the handshake had its own temporaries.
    return_free_memory();
    run_watchdog();
}

}  // namespace fleetd
