/*
 * Installs the packages a manifest names. read_manifest loads the whole file, and install_packages
 * parses it, checks that "order" is an array and runs opkg install for each entry joined under
 * package_dir. Items are type-checked one at a time within the install loop, so a non-string item
 * stops the run after the packages before it were already installed.
 */
#include "install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "paths.h"
#include "run_step.h"

namespace updater {
namespace {

// Reads the whole file in 4096-byte chunks; the result is empty but present for an empty file, and
// nullopt when the file cannot be opened or a read error occurs.
std::optional<std::string> read_manifest(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        std::fprintf(stderr, "fopen: %s\n", std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may itself change errno and would otherwise spoil the message
    // below.
    const int err = errno;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "fread: %s\n", std::strerror(err));
        return std::nullopt;
    }
    return text;
}

}  // namespace

int install_packages(const std::string& manifest_path, const std::string& package_dir) {
    const std::optional<std::string> text = read_manifest(manifest_path);
    if (!text) return -1;

    // With exceptions off, malformed text yields a discarded value rather than throwing; is_object
    // rejects that as well as valid JSON that is not an object.
    const nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
    if (!manifest.is_object()) {
        std::fprintf(stderr, "Failed to parse JSON manifest\n");
        return -1;
    }
    const auto order = manifest.find("order");
    if (order == manifest.end() || !order->is_array()) {
        std::fprintf(stderr, "Invalid manifest format: 'order' is not an array\n");
        return -1;
    }
    for (const nlohmann::json& item : *order) {
        if (!item.is_string()) {
            std::fprintf(stderr, "Invalid manifest format: 'order' item is not a string\n");
            return -1;
        }
        const std::string& package = item.get_ref<const std::string&>();
        // join_path cuts a path longer than kPathMax, so a very long package name reaches opkg
        // truncated.
        if (run_step({"opkg", "install", join_path(package_dir, package)}) != 0) {
            std::fprintf(stderr, "Failed to install %s\n", package.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace updater
