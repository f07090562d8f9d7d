/*
 * Reads the agent's libconfig file into the shared agent record once, ending the process on an
 * unreadable file or a missing controller_domain; optional keys that are absent leave their fields
 * untouched.
 */
#include "config.h"

#include <libconfig.h>

#include <cstdio>

#include "agent.h"
#include "exit.h"

namespace fleetd {

void load_configuration(const std::string& path) {
    AgentState& state = agent();
    if (state.configuration_loaded) return;

    // cfg is destroyed on every path, including before agent_exit, which ends the process and
    // never returns here.
    config_t cfg;
    config_init(&cfg);
    if (!config_read_file(&cfg, path.c_str())) {
        const char* file = config_error_file(&cfg);
        std::fprintf(stderr, "%s:%d - %s\n", file ? file : path.c_str(), config_error_line(&cfg),
                     config_error_text(&cfg));
        config_destroy(&cfg);
        agent_exit(1);
    }
    const char* domain = nullptr;
    if (!config_lookup_string(&cfg, "controller_domain", &domain)) {
        std::fputs("Controller Domain not found in configuration.\n", stderr);
        config_destroy(&cfg);
        agent_exit(1);
    }
    // Copied into a std::string before config_destroy, since the looked-up text belongs to cfg;
    // cut to at most kTextMax characters.
    state.controller_base_url = std::string(domain).substr(0, kTextMax);
    const char* geolocation = nullptr;
    if (config_lookup_string(&cfg, "geolocation_url", &geolocation)) state.geolocation_url = geolocation;
    const char* known_hosts = nullptr;
    if (config_lookup_string(&cfg, "remote_access_known_hosts", &known_hosts)) state.remote_access_known_hosts = known_hosts;
    const char* update_key = nullptr;
    if (config_lookup_string(&cfg, "agent_update_key", &update_key)) state.agent_update_key = update_key;
    int insecure = 0;
    // True only when the key exists as a boolean and is true; an absent or non-boolean key leaves
    // it false.
    state.allow_insecure = config_lookup_bool(&cfg, "allow_insecure", &insecure) && insecure;
    state.configuration_loaded = true;
    config_destroy(&cfg);
}

}  // namespace fleetd
