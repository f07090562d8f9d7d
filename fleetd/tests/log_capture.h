// The agent's log lines as liborsolog hands them to its sinks, for tests that check what was
// logged.
#pragma once

#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "orsolog.h"

namespace fleetd {

struct LogLine {
    int level;
    std::string message;

    bool operator==(const LogLine&) const = default;
};

// Readable in a test's failure message.
inline void PrintTo(const LogLine& line, std::ostream* out) {
    *out << "{" << line.level << ", \"" << line.message << "\"}";
}

// Sinks cannot be removed, so one sink per process records every line; each test clears it first.
// Standard error stays quiet while it exists.
class LogCapture {
  public:
    // Never destroyed: the sink stays registered, and detached threads may log during exit.
    static LogCapture& instance() {
        static LogCapture* capture = new LogCapture;
        return *capture;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The lines of this level and above (TRACE and DEBUG are left out by default).
    std::vector<LogLine> lines_from(int level) {
        std::vector<LogLine> out;
        for (LogLine& line : lines()) {
            if (line.level >= level) out.push_back(std::move(line));
        }
        return out;
    }

    std::vector<std::string> messages(int level) {
        std::vector<std::string> out;
        for (LogLine& line : lines()) {
            if (line.level == level) out.push_back(std::move(line.message));
        }
        return out;
    }

  private:
    LogCapture() {
        log_set_quiet(true);
        log_add_callback(&LogCapture::record, this, ORSOLOG_TRACE);
    }

    static void record(log_Event* ev) {
        char message[4096];
        vsnprintf(message, sizeof message, ev->fmt, ev->ap);
        auto* self = static_cast<LogCapture*>(ev->udata);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({ev->level, message});
    }

    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Clears the capture for the test that holds it.
inline LogCapture& fresh_log() {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    return capture;
}

}  // namespace fleetd
