// The command line of vantractl: parses the arguments, runs the command against the daemon's
// RPC socket and prints its answer.
#pragma once

#include <span>

namespace vantra::ctl {

// Exit statuses.
inline constexpr int ExitOK = 0;
inline constexpr int ExitFailed = 1;       // the daemon answered an error, or nothing matched
inline constexpr int ExitUnreachable = 2;  // the daemon could not be asked

// Runs the command line (without the program name); returns the exit status.
int run(std::span<const char* const> args);

}  // namespace vantra::ctl
