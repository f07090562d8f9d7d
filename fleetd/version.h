// The agent's version and version comparison.
#pragma once

#include <string_view>

namespace fleetd {

// "1.1.9".
const char* agent_version();

// Compares "major.minor.patch" texts numerically, part by part; a missing part counts as 0.
// Negative, zero or positive as a is older than, equal to or newer than b.
int compare_versions(std::string_view a, std::string_view b);

// True for a release version as the controller names one: three decimal numbers separated by
// dots ("1.2.0"), at most 15 characters. Only such a text becomes part of a file name or URL.
bool is_release_version(std::string_view text);

}  // namespace fleetd
