/*
 * Formats log lines as a local-time stamp, a space, the logger's prefix and the message, and
 * writes each whole line to the logger's descriptor while holding one process-wide lock, so lines
 * written through print in this process never interleave. std_logger writes to standard error;
 * logging::write puts the name in brackets before the message and sends it to standard output
 * through its own Logger. The loggers and the lock are allocated once and never freed.
 */
#include "orso/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "orso/time.h"

namespace orso {

namespace {

// Lives until the process ends: tasks may still log while static objects are destroyed.
std::mutex& write_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::string local_stamp() {
    using namespace std::chrono;
    Time now = Time::now();
    // The offset is added before flooring so the stamp shows local wall time: 23:30:10.7 UTC with
    // a +02:00 offset gives 01:30:10 on the next day.
    auto local = floor<seconds>(now.instant() + now.utc_offset());
    auto day = floor<days>(local);
    year_month_day date(day);
    hh_mm_ss<seconds> clock(local - day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buf;
}

std::atomic<int> g_min_level{1};

}  // namespace

void Logger::print(std::string_view message) const {
    std::string line = local_stamp();
    line += ' ';
    line += prefix_;
    line += message;
    // The stamp keeps line non-empty, so back() is safe; a message already ending in a newline
    // gets no second one.
    if (line.back() != '\n') line += '\n';
    std::lock_guard<std::mutex> guard(write_lock());
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report a failing log stream
        // A short write resumes with the bytes not yet written.
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

const Logger& std_logger() {
    static const Logger* logger = new Logger(STDERR_FILENO, "");
    return *logger;
}

namespace logging {

int min_level() {
    return g_min_level.load();
}

void write(std::string_view name, std::string_view message) {
    static const Logger* logger = new Logger(STDOUT_FILENO, "");
    std::string line = "[";
    line += name;
    line += "] ";
    line += message;
    logger->print(line);
}

}  // namespace logging

}  // namespace orso
