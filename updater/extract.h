// Unpacking a bundle into the extraction directory.
#pragma once

#include <string>

namespace updater {

// Creates the extraction directory with its parents and unpacks the bundle there with tar.
// Whatever an earlier run left there stays. Returns 0 on success, -1 on failure.
int extract_bundle(const std::string& bundle_path);

}  // namespace updater
