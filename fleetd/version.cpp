/*
 * Holds the agent's version text and two independent checks on version strings: a numeric
 * part-by-part comparison built on a small parser, and a character scan that accepts only plain
 * dotted triples.
 */
#include "version.h"

#include <array>
#include <charconv>

namespace fleetd {
namespace {

constexpr const char* kVersion = "1.1.9";
constexpr size_t kReleaseVersionMax = 15;

// Up to three leading numbers separated by dots; parsing stops at the first part that is not one.
std::array<long long, 3> parts(std::string_view text) {
    // Zero-filled, so parts after the last one parsed stay 0; "2.5" gives {2, 5, 0}.
    std::array<long long, 3> out{};
    const char* p = text.data();
    const char* end = p + text.size();
    for (long long& part : out) {
        auto [next, ec] = std::from_chars(p, end, part);
        if (ec != std::errc()) {
            // A part that fails to parse counts as 0 and ends parsing, so "1.x.3" gives {1, 0, 0}.
            part = 0;
            break;
        }
        // Other text after a number keeps that number and stops parsing: "1.2-rc" gives {1, 2, 0}.
        if (next == end || *next != '.') break;
        p = next + 1;
    }
    return out;
}

}  // namespace

const char* agent_version() {
    return kVersion;
}

int compare_versions(std::string_view a, std::string_view b) {
    auto pa = parts(a), pb = parts(b);
    for (size_t i = 0; i < pa.size(); ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    }
    return 0;
}

bool is_release_version(std::string_view text) {
    if (text.size() > kReleaseVersionMax) return false;
    int numbers = 0;
    bool in_number = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (!in_number) ++numbers;
            in_number = true;
        } else if (c == '.' && in_number) {
            in_number = false;
        } else {
            return false;
        }
    }
    // A trailing dot leaves in_number false, so "1.2.3." fails, as does "1.2" with only two
    // numbers.
    return in_number && numbers == 3;
}

}  // namespace fleetd
