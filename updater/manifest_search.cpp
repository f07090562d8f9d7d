/*
 * Finds the manifest after extraction. locate_manifest tries the bundle's own package directory
 * and only falls back to find_manifest's recursive walk over the whole extraction directory.
 * find_manifest stops reading entries as soon as a match is found at any depth, and closes every
 * directory it opened before returning.
 */
#include "manifest_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "paths.h"

namespace updater {
namespace {

bool is_directory(DIR* dir, const dirent& entry) {
    // d_type is DT_UNKNOWN on filesystems that do not fill it in; fstatat without following links
    // then makes a symbolic link to a directory count as a non-directory.
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    return fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void report_unopenable(int err) {
    std::fprintf(stderr, "opendir: %s\n", std::strerror(err));
}

}  // namespace

std::optional<std::string> find_manifest(const std::string& dir) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        report_unopenable(errno);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (!found) {
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const bool directory = is_directory(listing, *entry);
        // Checked before recursing or matching; a too-long non-directory is skipped silently,
        // while a too-long directory is reported as unopenable.
        if (path_too_long(dir, name)) {
            if (directory) report_unopenable(ENAMETOOLONG);
            continue;
        }
        if (directory) {
            found = find_manifest(join_path(dir, name));
        } else if (name == kManifestName) {
            found = join_path(dir, name);
        }
    }
    closedir(listing);
    return found;
}

std::optional<std::string> locate_manifest(const std::string& package_dir) {
    // A manifest.txt an earlier run left below the extraction directory may come first in
    // listing order; the one in this bundle's own package directory is the one that counts.
    std::string own = join_path(package_dir, kManifestName);
    struct stat st {};
    // lstat, so a symbolic link named manifest.txt is accepted here; only a directory with that
    // name falls through to the search.
    if (lstat(own.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return own;
    return find_manifest(kExtractDir);
}

}  // namespace updater
