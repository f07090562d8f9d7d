// Fixed locations of the installer and the joining of the paths it builds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updater {

inline constexpr const char* kExtractDir = "/tmp/update";
inline constexpr const char* kManifestName = "manifest.txt";
// Every path built here fits the installer's fixed 512-byte buffers; longer ones are cut.
inline constexpr std::size_t kPathMax = 511;

// "dir/name", cut to kPathMax characters.
std::string join_path(std::string_view dir, std::string_view name);

// True when join_path(dir, name) would have to cut the result.
bool path_too_long(std::string_view dir, std::string_view name);

}  // namespace updater
