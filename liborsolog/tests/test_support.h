// Helpers shared by the library's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "orsolog.h"

// Exit status of a child that could not set up what its test needs.
constexpr int kSkipExit = 77;

// The library's settings are process-wide and never reset, so each case runs in a fresh child.
inline void in_fresh_process(const std::function<void()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // A zone far from UTC, so that local and universal time cannot be mistaken.
        setenv("TZ", "ORS-5:30", 1);
        tzset();
        body();
        fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kSkipExit) GTEST_SKIP() << "child could not set up the test";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

inline std::string read_fd(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n) text.append(buf, n);
    return text;
}

// Points file descriptor 2 at a temporary file for its lifetime.
class StderrCapture {
  public:
    StderrCapture() : file_(tmpfile()), saved_(dup(2)) {
        fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Read straight from the file: what the library has not flushed is not there.
    std::string text() const { return read_fd(fileno(file_)); }

  private:
    FILE* file_;
    int saved_;
};

// The two stamps the library writes: standard error has the time, file sinks date and time.
enum class Stamp { kClock, kDateTime };

inline std::string local_now(Stamp stamp) {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[64];
    if (stamp == Stamp::kClock) {
        strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    } else {
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    }
    return buf;
}

// Calls log and returns the stamps it may have used: the clock may tick during the call,
// so the one taken before and the one taken after are both candidates.
inline std::vector<std::string> stamps_around(Stamp stamp, const std::function<void()>& log) {
    std::string before = local_now(stamp);
    log();
    return {before, local_now(stamp)};
}

// Succeeds when text is one of the stamps followed by rest.
inline testing::AssertionResult stamped(const std::string& text,
                                        const std::vector<std::string>& stamps,
                                        const std::string& rest) {
    for (const std::string& stamp : stamps) {
        if (text == stamp + rest) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "got \"" << text << "\", expected \"" << stamps.front()
                                       << rest << "\" (or a second later)";
}

// What a sink saw in one event, copied out while the event was alive.
struct Received {
    int level;
    std::string file;
    int line;
    std::string message;
    void* udata;
    struct tm time;
};

// A sink whose user data is a std::vector<Received>.
inline void record_event(log_Event* ev) {
    char msg[1024];
    vsnprintf(msg, sizeof msg, ev->fmt, ev->ap);
    static_cast<std::vector<Received>*>(ev->udata)->push_back(
        {ev->level, ev->file, ev->line, msg, ev->udata, *ev->time});
}
