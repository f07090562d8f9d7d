#include "orso/testing/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace orso::testing {

LogCapture::LogCapture() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] { read(); });
}

LogCapture::~LogCapture() {
    // Restoring descriptor 2 closes the pipe's last write end: the reader sees its end.
    dup2(saved_, 2);
    reader_.join();
    close(saved_);
    close(readFd_);
}

void LogCapture::read() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) return;
        Clock::time_point at = Clock::now();
        std::lock_guard lock(mu_);
        partial_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            std::string line = partial_.substr(0, nl);
            partial_.erase(0, nl + 1);
            if (line.starts_with(kSyncMark))
                synced_ = std::stoul(line.substr(kSyncMark.size()));
            else {
                // Still shown where standard error went, for whoever reads the test's output.
                (void)!write(saved_, (line + "\n").data(), line.size() + 1);
                lines_.push_back({at, std::move(line)});
            }
        }
        cv_.notify_all();
    }
}

void LogCapture::sync() {
    size_t mark = ++syncSent_;
    std::string line = std::string(kSyncMark) + std::to_string(mark) + "\n";
    (void)!write(2, line.data(), line.size());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return synced_ >= mark; });
}

std::vector<LogCapture::Line> LogCapture::matching(std::string_view text) {
    sync();
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const Line& l : lines_)
        if (l.text.find(text) != std::string::npos) out.push_back(l);
    return out;
}

std::optional<LogCapture::Line> LogCapture::waitFor(std::string_view text,
                                                    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<Line> found;
    cv_.wait_for(lock, timeout, [&] {
        for (const Line& l : lines_)
            if (l.text.find(text) != std::string::npos) {
                found = l;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> LogCapture::messages() {
    constexpr size_t stampLength = sizeof("YYYY/MM/DD HH:MM:SS ") - 1;
    sync();
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Line& l : lines_)
        out.push_back(l.text.size() >= stampLength ? l.text.substr(stampLength) : l.text);
    return out;
}

std::string LogCapture::all() {
    sync();
    std::lock_guard lock(mu_);
    std::string out;
    for (const Line& l : lines_) out += l.text + "\n";
    return out;
}

}  // namespace orso::testing
