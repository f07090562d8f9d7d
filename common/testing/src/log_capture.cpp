/*
 * Swaps descriptor 2 for a pipe and runs a detached reader thread that splits what arrives into
 * lines, stamps them with the chunk's arrival time, forwards them to the previous standard error
 * and stores them. sync writes a numbered marker through descriptor 2 and waits until the reader
 * has seen it; since the pipe keeps order, everything written earlier is then collected, so
 * matching, messages and all call it first. State is shared through a shared_ptr, so it lives
 * until both the capture and the reader are gone.
 */
#include "orso/testing/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace orso::testing {

LogCapture::LogCapture() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = dup(2);
    // forwardFd is a separate copy owned by State, so the reader can still forward after the
    // destructor closes saved_.
    st_->forwardFd = fcntl(saved_, F_DUPFD_CLOEXEC, 0);
    // dup2 leaves descriptor 2 without close-on-exec, so started programs inherit the write end;
    // with fds[1] closed, the reader sees end of file once every copy of descriptor 2 is gone.
    dup2(fds[1], 2);
    close(fds[1]);
    st_->readFd = fds[0];
    std::thread([st = st_] { read(st); }).detach();
}

LogCapture::~LogCapture() {
    sync();
    // The reader ends once no one holds the write end any more: at once, unless a program started
    // during the capture still runs (closing the read end would kill it with SIGPIPE instead).
    dup2(saved_, 2);
    close(saved_);
}

LogCapture::State::~State() {
    close(readFd);
    close(forwardFd);
}

void LogCapture::read(const std::shared_ptr<State>& st) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(st->readFd, buf, sizeof buf);
        if (n <= 0) return;
        Clock::time_point at = Clock::now();
        std::lock_guard lock(st->mu);
        st->partial.append(buf, static_cast<size_t>(n));
        // Text after the last newline waits in partial and is stored only once its newline
        // arrives.
        for (size_t nl; (nl = st->partial.find('\n')) != std::string::npos;) {
            std::string line = st->partial.substr(0, nl);
            st->partial.erase(0, nl + 1);
            if (line.starts_with(kSyncMark))
                st->synced = std::stoul(line.substr(kSyncMark.size()));
            else {
                // Still shown where standard error went, for whoever reads the test's output.
                (void)!write(st->forwardFd, (line + "\n").data(), line.size() + 1);
                st->lines.push_back({at, std::move(line)});
            }
        }
        st->cv.notify_all();
    }
}

void LogCapture::sync() {
    // Marks increase per call, and waiting for synced >= mark lets a later mark release an earlier
    // waiting sync.
    size_t mark = ++syncSent_;
    std::string line = std::string(kSyncMark) + std::to_string(mark) + "\n";
    (void)!write(2, line.data(), line.size());
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->synced >= mark; });
}

std::vector<LogCapture::Line> LogCapture::matching(std::string_view text) {
    sync();
    std::lock_guard lock(st_->mu);
    std::vector<Line> out;
    for (const Line& l : st_->lines)
        if (l.text.find(text) != std::string::npos) out.push_back(l);
    return out;
}

std::optional<LogCapture::Line> LogCapture::waitFor(std::string_view text,
                                                    std::chrono::milliseconds timeout) {
    std::unique_lock lock(st_->mu);
    std::optional<Line> found;
    // No sync here: the predicate is rechecked on each notify, and nullopt comes back if no line
    // matches within timeout.
    st_->cv.wait_for(lock, timeout, [&] {
        for (const Line& l : st_->lines)
            if (l.text.find(text) != std::string::npos) {
                found = l;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> LogCapture::messages() {
    // 20 characters; every line at least that long loses them, and shorter lines stay whole.
    constexpr size_t stampLength = sizeof("YYYY/MM/DD HH:MM:SS ") - 1;
    sync();
    std::lock_guard lock(st_->mu);
    std::vector<std::string> out;
    for (const Line& l : st_->lines)
        out.push_back(l.text.size() >= stampLength ? l.text.substr(stampLength) : l.text);
    return out;
}

std::string LogCapture::all() {
    sync();
    std::lock_guard lock(st_->mu);
    std::string out;
    for (const Line& l : st_->lines) out += l.text + "\n";
    return out;
}

}  // namespace orso::testing
