/*
 * Builds "dir/name" strings capped at kPathMax; path_too_long repeats the same length arithmetic,
 * so callers can skip a path instead of using a truncated one.
 */
#include "paths.h"

namespace updater {

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append("/").append(name);
    if (path.size() > kPathMax) path.resize(kPathMax);
    return path;
}

bool path_too_long(std::string_view dir, std::string_view name) {
    return dir.size() + 1 + name.size() > kPathMax;
}

}  // namespace updater
