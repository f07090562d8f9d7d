// Finding the bundle's manifest below the extraction directory.
#pragma once

#include <optional>
#include <string>

namespace updater {

// Depth-first search of dir in directory-listing order: a subdirectory is searched before the
// entries after it, and the first non-directory named manifest.txt is the match. A directory
// that cannot be opened is reported as "opendir: <error text>" and holds no match. Symbolic
// links are not followed into, and an entry whose path would be cut is never visited: a cut
// path names another file, possibly an ancestor, and searching it would never end.
std::optional<std::string> find_manifest(const std::string& dir);

// The package directory's own manifest.txt when it is there, else find_manifest over the
// extraction directory.
std::optional<std::string> locate_manifest(const std::string& package_dir);

}  // namespace updater
