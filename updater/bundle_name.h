// How a bundle's file name names the directory its packages are unpacked into.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// Last path component without a final ".gz" and, only then, without a final ".tar":
// base.tar.gz and base.gz give base; x.tgz and x.tar stay as they are.
std::string package_dir_name(std::string_view bundle_path);

}  // namespace updater
