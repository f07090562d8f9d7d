// The models this software knows, including those the simulated routers use.
#include "libmodel.h"

#include <string_view>

namespace {

struct Model {
    const char* name;
    const char* label_mac_path;
    bool vantra_compatible;
    int sim_count;
};

// Label MAC files live where each board's boot scripts write them.
constexpr Model kModels[] = {
    {"ORSO-RX5", "/tmp/sysinfo/label_mac", true, 0},
    {"ORSO-LX2", "/etc/orso/label_mac", true, 2},
    {"ORSO-BX1", "/tmp/sysinfo/label_mac", false, 0},
};

const Model* find_model(const char* name) {
    if (name == nullptr) return nullptr;
    for (const Model& m : kModels) {
        if (std::string_view(m.name) == name) return &m;
    }
    return nullptr;
}

}  // namespace

const model_interface_mapping_t model_interface_mapping[] = {
    {"ORSO-RX5", 1},
    {"ORSO-LX2", 2},
    {nullptr, 0},
};

// RX5: indexed by switch port number. LX2: network device names.
const port_mapping_t port_mapping[] = {
    {"ORSO-RX5", {"wan", "lan1", "lan2", "lan3", "lan4", nullptr}},
    {"ORSO-LX2", {"wan", "lan", nullptr}},
    {nullptr, {nullptr}},
};

const char* get_label_mac_port(const char* model) {
    const Model* m = find_model(model);
    return m != nullptr ? m->label_mac_path : nullptr;
}

int is_vantra_compatible(const char* model) {
    const Model* m = find_model(model);
    return m != nullptr && m->vantra_compatible ? 1 : 0;
}

int has_sim(const char* model) {
    const Model* m = find_model(model);
    return m != nullptr && m->sim_count > 0 ? 1 : 0;
}

int get_sim_count_for_model(const char* model) {
    const Model* m = find_model(model);
    return m != nullptr ? m->sim_count : -1;
}
