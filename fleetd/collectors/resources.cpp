// The "resources" message: the kernel's CPU time counters and the main memory figures.
#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "collectors/collectors.h"
#include "orsolog.h"

namespace fleetd {
namespace {

// The counters of a "cpu" line, in the kernel's order.
constexpr std::array<const char*, 10> kCpuCounters = {
    "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"};

constexpr std::array<std::string_view, 5> kMemoryKeys = {"MemTotal", "MemFree", "MemAvailable",
                                                         "Buffers", "Cached"};

// The whole file; none when it cannot be opened. Both files' failures have their own log lines
// (or none), so the agent's logging read helper is not used.
std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The next blank-separated word of the line, consumed; empty at the line's end.
std::string_view next_word(std::string_view& line) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(" \t"), line.size());
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

// A word that is wholly a decimal integer.
std::optional<int64_t> integer_of(std::string_view word) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Calls visit(line) for each line of the text, without its line end.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// A "cpu" line: its name and its ten counters; none when the line has fewer.
std::optional<Json> cpu_object(std::string_view line) {
    Json cpu = Json::object();
    cpu["name"] = std::string(next_word(line));
    for (const char* name : kCpuCounters) {
        std::optional<int64_t> value = integer_of(next_word(line));
        if (!value) return std::nullopt;
        cpu[name] = *value;
    }
    return cpu;
}

// The CPU part: one object per "cpu" line of /proc/stat; null when the file cannot be read.
Json cpu_utilization(const Sources& sources) {
    std::optional<std::string> stat = read_whole(sources.path("/proc/stat"));
    if (!stat) {
        log_error("Failed to read /proc/stat");
        return nullptr;
    }
    Json cpus = Json::array();
    for_each_line(*stat, [&](std::string_view line) {
        if (!line.starts_with("cpu")) return;
        std::optional<Json> cpu = cpu_object(line);
        if (!cpu) {
            log_warn("Failed to parse line: %s", std::string(line).c_str());
            return;
        }
        cpus.push_back(std::move(*cpu));
    });
    return cpus;
}

// The memory part: the listed lines of /proc/meminfo in file order; null when it cannot be read.
Json memory_utilization(const Sources& sources) {
    std::optional<std::string> meminfo = read_whole(sources.path("/proc/meminfo"));
    if (!meminfo) return nullptr;
    Json memory = Json::object();
    for_each_line(*meminfo, [&](std::string_view line) {
        std::string_view name = next_word(line);
        if (name.empty()) return;
        name.remove_suffix(1);  // the colon
        std::optional<int64_t> value = integer_of(next_word(line));
        if (!value) return;
        for (std::string_view key : kMemoryKeys) {
            if (name == key) memory[std::string(name)] = *value;
        }
    });
    return memory;
}

}  // namespace

bool collect_resources(Json& message, const Sources& sources) {
    Json cpus = cpu_utilization(sources);
    Json memory = memory_utilization(sources);
    const bool any = !cpus.is_null() || !memory.is_null();
    message["cpu_utilization"] = std::move(cpus);
    message["memory_utilization"] = std::move(memory);
    return any;
}

}  // namespace fleetd
