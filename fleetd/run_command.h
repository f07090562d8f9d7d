// Running a shell command line with its output captured, one command at a time per process.
#pragma once

#include <optional>
#include <string>

namespace fleetd {

// Runs the line through the shell and returns everything it printed on standard output; none
// when it could not be started or printed nothing. Only for lines the agent composes itself or
// that the controller sends to be run: callers never splice outside text into a line.
std::optional<std::string> run_command(const std::string& command_line);

}  // namespace fleetd
