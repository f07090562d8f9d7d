#include "rpc/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vantra::rpc {

namespace {

// The buffer starts at this size and grows as long lines need it.
constexpr size_t initialLineBuffer = 64 * 1024;

void dropCR(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Write failures are not reported: the next read ends the connection.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

lineReader::lineReader(int fd) : fd_(fd) {
    buf_.reserve(initialLineBuffer);
}

std::optional<std::string> lineReader::next() {
    for (;;) {
        size_t newline = buf_.find('\n', scan_);
        if (newline != std::string::npos) {
            std::string line = buf_.substr(pos_, newline - pos_);
            pos_ = scan_ = newline + 1;
            dropCR(line);
            return line;
        }
        scan_ = buf_.size();
        if (eof_) {
            if (pos_ == buf_.size()) return std::nullopt;
            std::string line = buf_.substr(pos_);
            pos_ = scan_ = buf_.size();
            dropCR(line);
            return line;
        }
        buf_.erase(0, pos_);
        scan_ -= pos_;
        pos_ = 0;
        if (buf_.size() >= maxLineBuffer) return std::nullopt;
        size_t room = std::min(std::max(buf_.capacity(), initialLineBuffer), maxLineBuffer);
        if (room == buf_.size()) room = std::min(room * 2, maxLineBuffer);
        size_t have = buf_.size();
        buf_.resize(room);
        ssize_t n;
        do {
            n = ::recv(fd_, buf_.data() + have, room - have, 0);
        } while (n < 0 && errno == EINTR);
        buf_.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) return std::nullopt;
        if (n == 0) eof_ = true;
    }
}

void serveConn(int fd, const router& methods) {
    lineReader lines(fd);
    while (auto line = lines.next()) writeAll(fd, handleLine(*line, methods));
}

}  // namespace vantra::rpc
