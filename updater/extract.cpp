/*
 * Makes sure the extraction directory exists, then hands the bundle to tar; if the directory
 * cannot be created, tar never runs.
 */
#include "extract.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "paths.h"
#include "run_step.h"

namespace updater {

int extract_bundle(const std::string& bundle_path) {
    std::error_code ec;
    std::filesystem::create_directories(kExtractDir, ec);
    if (ec) {
        std::fprintf(stderr, "mkdir: %s: %s\n", kExtractDir, ec.message().c_str());
        return -1;
    }
    // -v makes tar list each extracted file on its standard output.
    return run_step({"tar", "-x", "-z", "-v", "-f", bundle_path, "-C", kExtractDir});
}

}  // namespace updater
