// Installing the packages a manifest lists.
#pragma once

#include <string>

namespace updater {

// Reads the manifest (a JSON object whose "order" array names package files in installation
// order) and installs each from package_dir with opkg, stopping at the first failure; packages
// installed before it stay installed. Returns 0 when all were installed, -1 otherwise.
int install_packages(const std::string& manifest_path, const std::string& package_dir);

}  // namespace updater
