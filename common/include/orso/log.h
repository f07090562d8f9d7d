// Log lines in the layout of Go's standard logger: "2024/03/01 12:00:05 message", local time.
#pragma once

#include <string>
#include <string_view>

#include "orso/format.h"

namespace orso {

// Writes lines "YYYY/MM/DD HH:MM:SS <prefix><message>" to a file descriptor, each with a single
// write, so that lines of different threads and processes never mix.
class Logger {
  public:
    Logger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
    // Writes one line; the newline is added unless the message already ends with one.
    void print(std::string_view message) const;
    template <class... Args>
    void logf(std::string_view fmt, const Args&... args) const {
        print(format(fmt, args...));
    }

  private:
    int fd_;
    std::string prefix_;
};

// The process's standard logger: standard error, no prefix.
const Logger& std_logger();

// A line on the standard logger.
template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
    std_logger().logf(fmt, args...);
}

// The levelled logger of the daemon: lines "YYYY/MM/DD HH:MM:SS [NAME] message" on standard
// output, written only when their level is at least the process-wide minimum level. The minimum
// is 1 and nothing changes it, so Debugf (level 0) writes nothing.
namespace logging {

// The minimum level, read atomically.
int min_level();
// Writes "[name] message" through the logger on standard output.
void write(std::string_view name, std::string_view message);

template <class... Args>
void logf(int level, std::string_view name, std::string_view fmt, const Args&... args) {
    if (level < min_level()) return;
    write(name, format(fmt, args...));
}

template <class... Args>
void Debugf(std::string_view fmt, const Args&... args) {
    logf(0, "DEBUG", fmt, args...);
}

}  // namespace logging

}  // namespace orso
