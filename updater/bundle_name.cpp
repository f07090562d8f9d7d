/*
 * Reduces a bundle path to the directory name its packages unpack into; main joins that name under
 * the extraction directory.
 */
#include "bundle_name.h"

namespace updater {

std::string package_dir_name(std::string_view bundle_path) {
    std::string_view name = bundle_path;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (name.ends_with(".gz")) {
        name.remove_suffix(3);
        if (name.ends_with(".tar")) name.remove_suffix(4);
    }
    return std::string(name);
}

}  // namespace updater
