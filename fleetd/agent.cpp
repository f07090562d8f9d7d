/*
 * Holds the single AgentState, created on first use, and its accessors. tenant_mutex guards only
 * the tenant id, and the model and base URL are read without a lock.
 */
#include "agent.h"

#include <cstdio>
#include <mutex>

#include "exit.h"

namespace fleetd {

AgentState& agent() {
    static AgentState state;
    return state;
}

namespace {

std::mutex tenant_mutex;

}  // namespace

void set_tenant_id(std::string_view tenant_id) {
    std::lock_guard lock(tenant_mutex);
    agent().tenant_id = tenant_id;
}

std::string locked_tenant_id() {
    std::lock_guard lock(tenant_mutex);
    return agent().tenant_id;
}

const char* agent_model() {
    const auto& model = agent().model;
    // The pointer is into the stored string and stays valid while model is not reassigned.
    return model ? model->c_str() : nullptr;
}

const std::string& controller_base_url() {
    if (!agent().configuration_loaded) {
        std::fputs("Configuration not loaded.\n", stderr);
        agent_exit(1);
    }
    return agent().controller_base_url;
}

}  // namespace fleetd
