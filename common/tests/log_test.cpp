/*
 * Tests the orso logging calls by redirecting stderr and stdout into pipes. Each captured line
 * must start with a local-time "YYYY/MM/DD HH:MM:SS" stamp taken from the seconds around the call,
 * then one space, the message and a single newline. The cases cover the standard logger on stderr,
 * a prefixed logger, the TZ setting, debug levels, and many threads writing at once.
 */
#include "orso/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Redirects a file descriptor into a pipe, drained by a thread, until finish().
class Capture {
  public:
    // saved_ keeps the original descriptor for finish() to restore. The reader thread is needed
    // because the pipe buffer is finite, and a writer would block on large output with nobody
    // reading. finish() must run before destruction, or the joinable std::thread terminates the
    // program.
    explicit Capture(int fd) : fd_(fd), saved_(dup(fd)) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // After closing p[1], fd_ is the only write end, so restoring fd_ later lets read() return
        // 0.
        dup2(p[1], fd_);
        close(p[1]);
        reader_ = std::thread([this, in = p[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
            close(in);
        });
    }
    // Call it once: saved_ is closed and the thread joined, and text_ is read only after the join.
    std::string finish() {
        dup2(saved_, fd_);  // drops the pipe's last write end, so the reader sees its end
        close(saved_);
        reader_.join();
        return text_;
    }

  private:
    int fd_;
    int saved_;
    std::thread reader_;
    std::string text_;
};

// "YYYY/MM/DD HH:MM:SS": digits everywhere but the separators.
bool is_stamp(std::string_view s) {
    constexpr std::string_view layout = "dddd/dd/dd dd:dd:dd";
    if (s.size() != layout.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        // A 'd' in the layout needs a digit; any other character must match exactly.
        if (layout[i] == 'd' ? !digit : s[i] != layout[i]) return false;
    }
    return true;
}

// Uses the same layout as is_stamp, so the two can be compared as strings.
std::string stamp(const std::tm& t) {
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &t);
    return buf;
}

std::string local_stamp(std::time_t when) {
    std::tm t{};
    localtime_r(&when, &t);
    return stamp(t);
}

// The line must be "<stamp> <rest>\n" with the local time of a second between before and after.
void expect_line(const std::string& line, std::time_t before, const std::string& rest) {
    // Every second from before to after is tried, because the log call may cross a second
    // boundary.
    std::time_t after = std::time(nullptr);
    ASSERT_GT(line.size(), 20u) << line;
    EXPECT_TRUE(is_stamp(line.substr(0, 19))) << line;
    std::string got = line.substr(0, 19);
    bool in_range = false;
    for (std::time_t t = before; t <= after; ++t) in_range = in_range || got == local_stamp(t);
    EXPECT_TRUE(in_range) << line;
    // An exact match, so a doubled newline or a missing space fails.
    EXPECT_EQ(line.substr(19), " " + rest + "\n");
}

TEST(Log, StandardLoggerOnStderr) {
    Capture err(STDERR_FILENO);
    Capture out(STDOUT_FILENO);
    std::time_t before = std::time(nullptr);
    orso::logf("Starting daemon version=%s pid=%d", "1.0.1", 42);
    std::string on_out = out.finish();
    std::string on_err = err.finish();
    EXPECT_EQ(on_out, "");
    expect_line(on_err, before, "Starting daemon version=1.0.1 pid=42");
}

TEST(Log, NewlineNotDoubled) {
    Capture err(STDERR_FILENO);
    std::time_t before = std::time(nullptr);
    orso::logf("ends with newline\n");
    expect_line(err.finish(), before, "ends with newline");
}

TEST(Log, PrefixedLoggerPutsDateFirst) {
    // Created before the capture, yet it still lands in it, because it writes to descriptor number
    // 1, which the capture redirects.
    orso::Logger rpc(STDOUT_FILENO, "[rpc] ");
    Capture out(STDOUT_FILENO);
    std::time_t before = std::time(nullptr);
    rpc.logf("listening on %s", "/var/run/vantra.sock");
    expect_line(out.finish(), before, "[rpc] listening on /var/run/vantra.sock");
}

TEST(Log, LocalZoneIsUsed) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
    tzset();
    Capture err(STDERR_FILENO);
    std::time_t before = std::time(nullptr);
    orso::logf("zoned");
    std::string line = err.finish();
    std::time_t shifted = before + 3 * 3600;
    std::tm utc{};
    gmtime_r(&shifted, &utc);
    std::string want = stamp(utc);
    // TZ is restored before any assertion, so a failed ASSERT cannot leave the changed zone to
    // later tests.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_GE(line.size(), 19u);
    // The line was written within a second or two of `before`.
    std::tm later_tm{};
    std::time_t later = shifted + 2;
    gmtime_r(&later, &later_tm);
    // Fixed-width, zero-padded stamps compare correctly as strings, which allows a window of up to
    // two seconds after the expected stamp.
    EXPECT_TRUE(line.substr(0, 19) >= want && line.substr(0, 19) <= stamp(later_tm)) << line;
}

// Debugf and level 0 stay silent while min_level is 1. Level 1 goes to stdout with a "[DEBUG] "
// prefix, and nothing reaches stderr.
TEST(Log, DebugLoggerLevels) {
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    std::time_t before = std::time(nullptr);
    orso::logging::Debugf("hidden %d", 1);
    orso::logging::logf(0, "DEBUG", "hidden too");
    orso::logging::logf(1, "DEBUG", "shown %s", "once");
    std::string on_err = err.finish();
    std::string on_out = out.finish();
    EXPECT_EQ(on_err, "");
    EXPECT_EQ(orso::logging::min_level(), 1);
    expect_line(on_out, before, "[DEBUG] shown once");
}

TEST(Log, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    Capture err(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                orso::logf("thread=%d line=%d %s", t, i, std::string(40, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    std::string text = err.finish();
    const std::string tail = " " + std::string(40, 'x');
    size_t lines = 0;
    size_t start = 0;
    // The 8×300 = 2400 lines are checked one by one. A line interleaved with another thread's text
    // would fail the stamp, the " thread=" prefix or the tail.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        EXPECT_TRUE(is_stamp(line.substr(0, 19)) && line.substr(19, 8) == " thread=" &&
                    line.find(" line=") != std::string::npos && line.ends_with(tail))
            << line;
        ++lines;
    }
    // Ensures that the final line also ended with a newline.
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
