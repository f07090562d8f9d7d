// The reference for the agent (bench/fleetd_rest.py): the agent's libraries, linked as the agent
// links them and initialised as its start-up does, and none of its work (no key, no enrollment,
// no MQTT session, no thread), so that what the libraries cost counts on both sides.
//
//     bench_agent_minimal MODEL [--snmp]   prints "ready", then waits for SIGTERM
//
// --snmp: net-snmp initialised as the agent does before it polls its first device.
#include <curl/curl.h>
#include <libconfig.h>
#include <mosquitto.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libmodel.h"
#include "orsolog.h"
#include "ucilink.h"

int main(int argc, char** argv) {
    const bool snmp = argc == 3 && std::strcmp(argv[2], "--snmp") == 0;
    if (argc != 2 && !snmp) {
        std::fputs("usage: bench_agent_minimal MODEL [--snmp]\n", stderr);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // libcurl's global state, and with it OpenSSL's with its configuration file.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
    // The agent's log: standard error, and the system log from the first line on.
    log_set_level(ORSOLOG_TRACE);
    log_add_syslog(ORSOLOG_INFO);
    log_set_ident("orso-agent");
    log_info("reference starting");
    // Its configuration file, its board query on the bus and its model look-up.
    config_t cfg;
    config_init(&cfg);
    const bool read = config_read_file(&cfg, "/etc/controller.cfg") == CONFIG_TRUE;
    config_destroy(&cfg);
    char* board = nullptr;
    const int status = ubus_call(nullptr, "system", "board", nullptr, &board);
    std::free(board);
    if (!read || status != 0 || get_label_mac_port(argv[1]) == nullptr) return 1;
    mosquitto_lib_init();
    // The agent names every task with a random UUID.
    uuid_t id;
    uuid_generate_random(id);
    if (snmp) {
        // No configuration, persistent or MIB file, as in the agent.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
        static char no_mibs[] = "mibs :";
        netsnmp_config_remember(no_mibs);
        init_snmp("bench");
    }
    std::puts("ready");
    pause();
}
