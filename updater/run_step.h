// Running the external programs of the installation steps.
#pragma once

#include <string>
#include <vector>

namespace updater {

// Runs argv directly (no shell) and waits; 0 only when it exited with status 0.
// A program that cannot be started at all is reported as "system: <error text>".
int run_step(const std::vector<std::string>& argv);

}  // namespace updater
