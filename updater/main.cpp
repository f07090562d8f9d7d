// updater: installs an update bundle (a gzip-compressed tar archive of opkg packages plus a
// manifest.txt giving their installation order). Exit status 0 when every package was installed.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "bundle_name.h"
#include "extract.h"
#include "install.h"
#include "manifest_search.h"
#include "paths.h"

namespace {

// Printed to stdout, and main then exits 0; the extraction directory and manifest name come from
// paths.h.
void print_help(const char* program) {
    std::printf(
        "Usage: %s <tar.gz file>\n"
        "Unpacks the update bundle into %s and installs with opkg, in order, the packages\n"
        "that the \"order\" array of its %s lists.\n"
        "Exit status 0 when every package was installed, 1 otherwise.\n"
        "  --help     show this text\n"
        "  --version  show the version\n",
        program, updater::kExtractDir, updater::kManifestName);
}

// Order matters: extract first, then derive the package directory, find the manifest, and install.
// Example: "/root/fw.tar.gz" gives package directory "/tmp/update/fw". Each failure prints one
// line to stderr and returns 1.
int update(const std::string& bundle_path) {
    if (updater::extract_bundle(bundle_path) != 0) {
        std::fprintf(stderr, "Failed to extract tar.gz file\n");
        return 1;
    }
    const std::string package_dir =
        updater::join_path(updater::kExtractDir, updater::package_dir_name(bundle_path));
    const std::optional<std::string> manifest = updater::locate_manifest(package_dir);
    if (!manifest) {
        std::fprintf(stderr, "Failed to find manifest file\n");
        return 1;
    }
    std::printf("Found manifest file at: %s\n", manifest->c_str());
    if (updater::install_packages(*manifest, package_dir) != 0) {
        std::fprintf(stderr, "Update failed\n");
        return 1;
    }
    std::printf("Update successful\n");
    return 0;
}

}  // namespace

// --help and --version are recognised only as the sole argument; any other single argument, even
// one starting with "--", is taken as the bundle path.
int main(int argc, char** argv) {
    // argc can be 0, with argv[0] null, so a fixed name stands in for the usage lines.
    const char* program = argc > 0 ? argv[0] : "updater";
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help(program);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("updater %s\n", UPDATER_VERSION);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <tar.gz file>\n", program);
        return 1;
    }
    return update(argv[1]);
}
