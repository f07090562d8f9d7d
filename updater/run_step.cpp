/*
 * Reduces orso::run_program's result to the installer's 0/-1 convention and prints the spawn
 * error's text to stderr.
 */
#include "run_step.h"

#include <cstdio>
#include <cstring>

#include "orso/process.h"

namespace updater {

int run_step(const std::vector<std::string>& argv) {
    const orso::RunResult result = orso::run_program(argv);
    if (result.spawn_error != 0) {
        std::fprintf(stderr, "system: %s\n", std::strerror(result.spawn_error));
    }
    return result.ok() ? 0 : -1;
}

}  // namespace updater
