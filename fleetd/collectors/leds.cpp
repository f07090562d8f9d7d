// The "leds" message: each LED of the kernel's LED class on or off, and the link speed of each
// front-panel port, read from the switch or from the network devices as the model's tables say.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "agent.h"
#include "collectors/collectors.h"
#include "file_utils.h"
#include "libmodel.h"
#include "orsolog.h"

namespace fleetd {
namespace {

constexpr const char* kLedDirectory = "/sys/class/leds";
constexpr const char* kSwitch = "switch0";

// model_interface_mapping kinds.
constexpr int32_t kSwitchMethod = 1;
constexpr int32_t kDeviceMethod = 0;
constexpr int32_t kDeviceMethodToo = 2;


std::optional<int> read_integer(FILE* file) {
    int value = 0;
    if (std::fscanf(file, "%d", &value) != 1) return std::nullopt;
    return value;
}

// A directory entry that is a directory or a symbolic link (the LED class holds links).
bool is_directory_or_link(const std::string& directory, const dirent& entry) {
    if (entry.d_type == DT_DIR || entry.d_type == DT_LNK) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    // Some file systems do not tell the type in the entry.
    struct stat st {};
    if (lstat((directory + "/" + entry.d_name).c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
}

// One member per LED in directory order: "on" when its brightness is above 0, else "off".
void add_leds(Json& leds, const Sources& sources) {
    const std::string directory = sources.path(kLedDirectory);
    Dir dir(opendir(directory.c_str()));
    if (!dir) {
        log_error("Could not open the %s directory", directory.c_str());
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !is_directory_or_link(directory, *entry)) continue;
        File file(std::fopen((directory + "/" + entry->d_name + "/brightness").c_str(), "re"));
        if (!file) {
            log_error("Error opening file for LED %s\n", entry->d_name);
            continue;
        }
        std::optional<int> brightness = read_integer(file.get());
        if (!brightness) {
            log_error("Could not read brightness for LED %s\n", entry->d_name);
            continue;
        }
        leds[entry->d_name] = *brightness > 0 ? "on" : "off";
    }
}

const model_interface_mapping_t* interface_row(const char* model) {
    if (model == nullptr) return nullptr;
    for (const model_interface_mapping_t* row = model_interface_mapping; row->model != nullptr;
         ++row) {
        if (std::strcmp(row->model, model) == 0) return row;
    }
    return nullptr;
}

// The model's port names in order; none (logged) when the model has no row.
std::optional<std::vector<const char*>> port_names(const char* model) {
    if (model != nullptr) {
        for (const port_mapping_t* row = port_mapping; row->model != nullptr; ++row) {
            if (std::strcmp(row->model, model) != 0) continue;
            std::vector<const char*> names;
            for (const char* name : row->ports) {
                if (name == nullptr) break;
                names.push_back(name);
            }
            return names;
        }
    }
    log_error("No port mapping found for model %s\n", model ? model : "(null)");
    return std::nullopt;
}

std::string speed_text(int mbps) {
    return mbps >= 1 ? std::to_string(mbps) + "mbps" : "off";
}

struct SwitchPort {
    int number;
    int mbps;  // 0 when the output names no speed
};

// "Port N:" at the start of the line.
std::optional<int> port_header(std::string_view line) {
    constexpr std::string_view kPrefix = "Port ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    line.remove_prefix(kPrefix.size());
    int number = 0;
    int consumed = 0;
    std::string text(line);
    if (std::sscanf(text.c_str(), "%d:%n", &number, &consumed) != 1 || consumed == 0)
        return std::nullopt;
    return number;
}

// The ports of `swconfig dev switch0 show` in output order: a "Port N:" line starts a port, and a
// "speed:" token in the lines after it sets the speed. Lines before the first port are the
// switch's global attributes.
std::vector<SwitchPort> parse_switch_ports(std::string_view output) {
    std::vector<SwitchPort> ports;
    while (!output.empty()) {
        const size_t end = std::min(output.find('\n'), output.size());
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(std::min(end + 1, output.size()));
        if (std::optional<int> number = port_header(line)) {
            ports.push_back({*number, 0});
        } else if (!ports.empty()) {
            // 1000 first: "speed:1000baseT" must not be taken for a shorter speed.
            if (line.find("speed:1000baseT") != std::string_view::npos) {
                ports.back().mbps = 1000;
            } else if (line.find("speed:100baseT") != std::string_view::npos) {
                ports.back().mbps = 100;
            } else if (line.find("speed:10baseT") != std::string_view::npos) {
                ports.back().mbps = 10;
            }
        }
    }
    return ports;
}

// Switch method: ports[names[n]] for each switch port n the output reports.
void add_switch_ports(Json& ports, const char* model, const Sources& sources) {
    std::optional<std::vector<const char*>> names = port_names(model);
    if (!names) return;
    std::optional<std::string> output =
        sources.command(std::string("swconfig dev ") + kSwitch + " show 2>/dev/null");
    if (!output) {
        log_error("Failed to run swconfig command\n");
        log_error("Error retrieving switch information.\n");
        return;
    }
    for (const SwitchPort& port : parse_switch_ports(*output)) {
        if (port.number < 0 || static_cast<size_t>(port.number) >= names->size()) {
            log_error("Port number %d is out of range for model %s.\n", port.number, model);
            continue;
        }
        ports[(*names)[port.number]] = speed_text(port.mbps);
    }
}

// The device's link speed in Mbit/s from its speed file; -1 when unreadable (a link that is down
// reads -1, or fails to read).
int device_speed(const std::string& device, const Sources& sources) {
    File file(std::fopen(sources.path("/sys/class/net/" + device + "/speed").c_str(), "re"));
    if (!file) return -1;
    return read_integer(file.get()).value_or(-1);
}

// Device-speed method: ports[name] for each device the model names.
void add_device_ports(Json& ports, const char* model, const Sources& sources) {
    std::optional<std::vector<const char*>> names = port_names(model);
    if (!names) return;
    for (const char* name : *names) ports[name] = speed_text(device_speed(name, sources));
}

void add_ports(Json& ports, const Sources& sources) {
    const char* model = agent_model();
    const char* shown = model ? model : "(null)";
    log_debug("Model detected: %s\n", shown);
    const model_interface_mapping_t* row = interface_row(model);
    const int32_t kind = row ? row->kind : -1;
    if (row && kind == kSwitchMethod) {
        add_switch_ports(ports, model, sources);
    } else if (row && (kind == kDeviceMethod || kind == kDeviceMethodToo)) {
        add_device_ports(ports, model, sources);
    } else {
        log_warn("No interface handler for model %s\n", shown);
    }
}

}  // namespace

bool collect_leds(Json& message, const Sources& sources) {
    Json& outer = message["leds"] = Json::object();
    add_leds(outer["leds"] = Json::object(), sources);
    add_ports(outer["ports"] = Json::object(), sources);
    return true;
}

}  // namespace fleetd
