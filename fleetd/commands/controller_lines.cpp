#include "commands/controller_lines.h"

#include "orsolog.h"
#include "run_command.h"

namespace fleetd {

std::optional<std::string> run_controller_line(const std::string& line) {
    log_info("Executing command: %s", line.c_str());
    // Running what the controller sends is the purpose of these commands: the line goes to the
    // shell as it is.
    std::optional<std::string> output = run_command(line);
    if (output) log_info("Command output: %s", output->c_str());
    return output;
}

}  // namespace fleetd
