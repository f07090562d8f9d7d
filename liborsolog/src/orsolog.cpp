// Core of the library: process-wide settings, the sink table and log_log itself.
#include <ctime>

#include "orsolog_internal.h"

namespace {

constexpr int kMaxSinks = 32;
constexpr unsigned kLevelCount = 6;

const char* const kLevelNames[kLevelCount] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

struct Sink {
    log_LogFn fn;
    void* udata;
    int level;
};

// Zero-initialised: no lock, threshold 0 (everything), not quiet, no sinks.
struct {
    void* udata;
    log_LockFn lock;
    unsigned level;
    bool quiet;
    Sink sinks[kMaxSinks];
} state;

// Local time of one call, converted on first need and then shared by every consumer of the call.
// Each call has its own buffer, so concurrent calls without a lock cannot clobber each other.
class CallTime {
  public:
    struct tm* get() {
        if (!filled_) {
            time_t now = time(nullptr);
            localtime_r(&now, &tm_);
            filled_ = true;
        }
        return &tm_;
    }

  private:
    struct tm tm_ {};
    bool filled_ = false;
};

void set_lock(bool lock) {
    if (state.lock) state.lock(lock, state.udata);
}

}  // namespace

namespace orsolog {

void write_line(FILE* out, const char* stamp, int level, const char* file, int line,
                const char* fmt, va_list ap) {
    fprintf(out, "%s %-5s %s:%d: ", stamp, log_level_string(level), file, line);
    vfprintf(out, fmt, ap);
    fputc('\n', out);
    fflush(out);
}

}  // namespace orsolog

ORSOLOG_API const char* log_level_string(int level) {
    return static_cast<unsigned>(level) < kLevelCount ? kLevelNames[level] : "UNKNOWN";
}

ORSOLOG_API void log_set_lock(log_LockFn fn, void* udata) {
    state.lock = fn;
    state.udata = udata;
}

ORSOLOG_API void log_set_level(int level) {
    state.level = static_cast<unsigned>(level);
}

ORSOLOG_API void log_set_quiet(bool enable) {
    state.quiet = enable;
}

ORSOLOG_API int log_add_callback(log_LogFn fn, void* udata, int level) {
    for (Sink& sink : state.sinks) {
        if (!sink.fn) {
            sink = {fn, udata, level};
            return 0;
        }
    }
    return -1;
}

ORSOLOG_API void log_log(int level, const char* file, int line, const char* fmt, ...) {
    if (static_cast<unsigned>(level) >= kLevelCount) return;

    CallTime when;
    va_list ap;
    va_start(ap, fmt);
    set_lock(true);

    if (!state.quiet && static_cast<unsigned>(level) >= state.level) {
        char stamp[16];
        strftime(stamp, sizeof stamp, "%H:%M:%S", when.get());
        // Every consumer reads the arguments from its own copy: a va_list can be walked once.
        va_list copy;
        va_copy(copy, ap);
        orsolog::write_line(stderr, stamp, level, file, line, fmt, copy);
        va_end(copy);
    }

    for (const Sink& sink : state.sinks) {
        if (!sink.fn) break;
        if (level < sink.level) continue;
        log_Event ev;
        ev.fmt = fmt;
        ev.file = file;
        ev.time = when.get();
        ev.udata = sink.udata;
        ev.line = line;
        ev.level = level;
        va_copy(ev.ap, ap);
        sink.fn(&ev);
        va_end(ev.ap);
    }

    set_lock(false);
    va_end(ap);
}
