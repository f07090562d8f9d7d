#include "agent.h"

#include <cstdio>

#include "exit.h"

namespace fleetd {

AgentState& agent() {
    static AgentState state;
    return state;
}

const char* agent_model() {
    const auto& model = agent().model;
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
