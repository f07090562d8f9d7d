// The agent's log lines as they were written, for tests that check what a failure reports.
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

// Sinks cannot be removed, so one sink per process records every line for all tests; each test
// clears it first.
class CapturedLog {
  public:
    static CapturedLog& instance() {
        static CapturedLog capture;
        return capture;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // The lines at or above a level, in the order written.
    std::vector<LogLine> lines(int level = ORSOLOG_TRACE) {
        std::lock_guard lock(mutex_);
        std::vector<LogLine> out;
        for (const LogLine& line : lines_) {
            if (line.level >= level) out.push_back(line);
        }
        return out;
    }

  private:
    CapturedLog() {
        log_set_quiet(true);
        log_add_callback(&CapturedLog::record, this, ORSOLOG_TRACE);
    }

    static void record(log_Event* ev) {
        char message[4096];
        std::vsnprintf(message, sizeof message, ev->fmt, ev->ap);
        auto* self = static_cast<CapturedLog*>(ev->udata);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({ev->level, message});
    }

    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

inline void PrintTo(const LogLine& line, std::ostream* out) {
    *out << log_level_string(line.level) << " \"" << line.message << "\"";
}

}  // namespace fleetd
