/*
 * Redirects standard error into an unnamed temporary file while the capture lives, and the
 * destructor puts the saved descriptor back before closing the file. Messages reads the whole file
 * back and splits it into lines.
 */
#include "transport/testing/log_capture.h"

#include <unistd.h>

#include <stdexcept>

namespace vantra::transport::testing {

namespace {

// 20 characters: the stamp's length without the terminating NUL that sizeof counts.
constexpr size_t kStampLen = sizeof("YYYY/MM/DD HH:MM:SS ") - 1;

}  // namespace

LogCapture::LogCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    if (file_ == nullptr || saved_ < 0) throw std::runtime_error("cannot capture standard error");
    dup2(fileno(file_), STDERR_FILENO);
}

LogCapture::~LogCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
}

std::vector<std::string> LogCapture::Messages() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread does not move the file offset shared with standard error, so later writes still land
    // at the end.
    for (off_t off = 0; (n = pread(fileno(file_), buf, sizeof buf, off)) > 0; off += n) {
        text.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    size_t start = 0;
    // Text after the last newline is not returned, and a line shorter than the stamp is kept
    // whole.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        out.push_back(line.size() >= kStampLen ? line.substr(kStampLen) : line);
    }
    return out;
}

}  // namespace vantra::transport::testing
