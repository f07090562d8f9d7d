#include "rpc/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vantra::rpc {

namespace {

void dropCR(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

conn::conn(int fd, uint64_t id, runtime::Clock::time_point now)
    : lastProgress(now), fd_(fd), id_(id) {}

conn::~conn() {
    ::close(fd_);
}

std::optional<std::string> conn::nextLine() {
    size_t newline = in_.find('\n', scan_);
    if (newline != std::string::npos) {
        std::string line = in_.substr(pos_, newline - pos_);
        pos_ = scan_ = newline + 1;
        dropCR(line);
        return line;
    }
    scan_ = in_.size();
    if (!eof_ || pos_ == in_.size()) return std::nullopt;
    std::string line = in_.substr(pos_);
    pos_ = scan_ = in_.size();
    dropCR(line);
    return line;
}

bool conn::receive(std::span<char> scratch) {
    if (pos_ == in_.size()) {
        // Released rather than kept: the last line may have been long.
        std::string().swap(in_);
    } else {
        in_.erase(0, pos_);
    }
    scan_ -= pos_;
    pos_ = 0;
    // Below the bound: what is left is part of a line, and a full buffer without a newline was
    // refused when it filled.
    ssize_t n;
    do {
        n = ::recv(fd_, scratch.data(), std::min(scratch.size(), maxLineBuffer - in_.size()), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) eof_ = true;
    // Only what arrived is kept: an idle connection costs no buffer.
    in_.append(scratch.data(), static_cast<size_t>(n));
    return in_.size() < maxLineBuffer || in_.find('\n', scan_) != std::string::npos;
}

void conn::queue(std::string answer) {
    out_ = std::move(answer);
    sent_ = 0;
}

bool conn::flush(runtime::Clock::time_point now) {
    while (sent_ < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        sent_ += static_cast<size_t>(n);
        lastProgress = now;
    }
    // Released rather than kept: the answer may have been the whole network.
    std::string().swap(out_);
    sent_ = 0;
    return true;
}

}  // namespace vantra::rpc
