// The controller's own command lines (bulk configuration, templates), run as they were sent.
#pragma once

#include <optional>
#include <string>

namespace fleetd {

// Runs the line through the shell under the process-wide command lock, logging the line and
// what it printed; its standard output, none when it printed nothing or could not start.
[[nodiscard]] std::optional<std::string> run_controller_line(const std::string& line);

}  // namespace fleetd
