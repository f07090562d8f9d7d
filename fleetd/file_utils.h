// Small file helpers every part of the agent uses.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fleetd {

// The whole file; none (logged) when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

// Removes trailing "\n" and "\r" characters; the first character is always kept.
void strip_line_end(std::string& text);

// True when the path exists and is empty.
bool is_empty_file(const std::string& path);

// Creates the directory (mode 0700: it holds the device key and the trusted CA) unless it exists;
// any other failure is logged and ends the process with status 1.
void ensure_directory(const std::string& path);

// Table files are read line by line with fgets in pieces of this many bytes at most, terminator
// included.
inline constexpr int kLinePiece = 256;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Removes the file, logging why when it cannot.
void remove_file(const std::string& path);

// Creates or truncates the file with mode 0600 for writing, as write_file does; none (reported on
// standard error) when it cannot. Close it with fclose when what was written matters.
[[nodiscard]] File create_file(const std::string& path);

// Creates or truncates the file with mode 0600 from its first byte and writes all of data.
// Failures are reported on standard error; false then.
[[nodiscard]] bool write_file(const std::string& path, std::string_view data);

}  // namespace fleetd
