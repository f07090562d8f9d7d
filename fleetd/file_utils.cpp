/*
 * Small file helpers: reading a whole file, trimming line ends, removing files, testing for
 * emptiness, making a directory and writing files created or truncated with owner-only access.
 * create_file and write_file share open_for_writing, which refuses to follow a final symbolic link
 * and resets the mode before any content goes in. Failures are logged or printed; only
 * ensure_directory ends the process.
 */
#include "file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "exit.h"
#include "orsolog.h"

namespace fleetd {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log_error("Error opening file");
        return std::nullopt;
    }
    std::ostringstream text;
    // Copies every byte; an empty file gives an empty text.
    text << in.rdbuf();
    return std::move(text).str();
}

void strip_line_end(std::string& text) {
    while (text.size() > 1 && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

void remove_file(const std::string& path) {
    if (std::remove(path.c_str()) != 0) log_error("Failed to remove %s: %s", path.c_str(), std::strerror(errno));
}

bool is_empty_file(const std::string& path) {
    struct stat st {};
    // A missing path or failed stat gives false, not an error.
    return stat(path.c_str(), &st) == 0 && st.st_size == 0;
}

void ensure_directory(const std::string& path) {
    // EEXIST is accepted even when the path exists as something other than a directory.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
    log_error("Failed to create directory %s: %s\n", path.c_str(), std::strerror(errno));
    agent_exit(1);
}

namespace {

// The file created or truncated, mode 0600; -1 (reported on standard error) when it cannot be.
int open_for_writing(const std::string& path) {
    // O_NOFOLLOW: a link planted in place of the file must not redirect a key elsewhere.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "Failed to open file %s for writing\n", path.c_str());
        return -1;
    }
    // An older file keeps its mode on open: restrict it before the new content goes in.
    if (fchmod(fd, 0600) != 0) {
        std::fprintf(stderr, "Failed to set permissions for file %s\n", path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

File create_file(const std::string& path) {
    int fd = open_for_writing(path);
    if (fd < 0) return nullptr;
    File file(fdopen(fd, "wb"));
    // fdopen failed, so the descriptor is not owned by a FILE and must be closed here.
    if (!file) {
        std::fprintf(stderr, "Failed to open file %s for writing\n", path.c_str());
        close(fd);
    }
    return file;
}

bool write_file(const std::string& path, std::string_view data) {
    int fd = open_for_writing(path);
    if (fd < 0) return false;
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        // A write interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure so the loop cannot spin forever.
        if (n <= 0) {
            ok = false;
            break;
        }
        // Partial writes are continued from where they stopped.
        data.remove_prefix(static_cast<size_t>(n));
    }
    // Write errors can surface only at close, so its failure also fails the write.
    if (close(fd) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "Failed to write file %s\n", path.c_str());
    return ok;
}

}  // namespace fleetd
