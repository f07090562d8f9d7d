#include "run_command.h"

#include <cstdio>
#include <mutex>

#include "orsolog.h"

namespace fleetd {
namespace {

// Commands change system state (uci, sysupgrade): one at a time, whichever thread asks.
std::mutex capture_mutex;

}  // namespace

std::optional<std::string> run_command(const std::string& command_line) {
    std::lock_guard lock(capture_mutex);
    FILE* pipe = popen(command_line.c_str(), "re");
    if (pipe == nullptr) {
        log_error("Failed to run command\n");
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    if (output.empty()) return std::nullopt;
    return output;
}

}  // namespace fleetd
