// Running other programs directly with an argument vector: no shell ever sees the arguments.
// A program started here gets descriptors 0 to 2 and nothing else of ours: descriptors that
// libraries opened without close-on-exec (or that another thread opened while we started it)
// would otherwise outlive us in it, a connection among them staying open after we died.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orso {

struct [[nodiscard]] RunResult {
    int spawn_error = 0;  // errno when the program could not be started, else 0
    bool exited = false;  // ended normally (not by a signal)
    int status = 0;       // exit status when exited, else the signal number
    bool ok() const { return spawn_error == 0 && exited && status == 0; }
};

// Starts argv[0] (searched on PATH) with argv, inheriting the standard streams, and waits for it.
// Our own buffered output is flushed first so that lines keep their order with the child's.
RunResult run_program(const std::vector<std::string>& argv);

// As run_program, but the program's standard output and error are collected into output
// (both into one text, in the order written) instead of being inherited.
RunResult run_program(const std::vector<std::string>& argv, std::string& output);

// As run_program, with the program's standard output and error both written to output_fd (-1:
// inherited): for programs whose own children may hold a pipe open long after they ended.
RunResult run_program_to(const std::vector<std::string>& argv, int output_fd);

// As run_program, without waiting: pid is the started program's, which the caller reaps.
// Returns the errno when the program could not be started (it then has been reaped), else 0.
int start_program(const std::vector<std::string>& argv, pid_t& pid);

}  // namespace orso
