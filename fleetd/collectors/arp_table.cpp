// The kernel's IPv4 neighbour table.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "collectors/collectors.h"
#include "file_utils.h"
#include "orsolog.h"

namespace fleetd {
namespace {

constexpr unsigned long kCompleted = 0x2;  // ATF_COM
constexpr const char* kNoAddress = "00:00:00:00:00:00";

const char* state_of(unsigned long flags, const std::string& lladdr) {
    if (flags & kCompleted) return "REACHABLE";
    return lladdr != kNoAddress ? "STALE" : "FAILED";
}

// "IP address  HW type  Flags  HW address  Mask  Device": the 1st, 3rd, 4th and 6th columns; none
// when the piece holds fewer or its flags are not hexadecimal.
std::optional<Json> entry_of(const char* piece) {
    std::istringstream columns(piece);
    std::string dst, type, flags_text, lladdr, mask, dev;
    if (!(columns >> dst >> type >> flags_text >> lladdr >> mask >> dev)) return std::nullopt;
    char* end = nullptr;
    unsigned long flags = std::strtoul(flags_text.c_str(), &end, 16);
    if (end == flags_text.c_str()) return std::nullopt;
    return Json{{"dst", dst}, {"dev", dev}, {"lladdr", lladdr}, {"state", state_of(flags, lladdr)}};
}

}  // namespace

bool collect_arp_table(Json& message, const Sources& sources) {
    File file(std::fopen(sources.path("/proc/net/arp").c_str(), "re"));
    if (!file) {
        log_error("Error opening ARP table");
        return false;
    }
    Json entries = Json::array();
    char piece[kLinePiece];
    bool header = true;
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        if (std::optional<Json> entry = entry_of(piece)) entries.push_back(std::move(*entry));
    }
    message["arp_table"] = std::move(entries);
    return true;
}

}  // namespace fleetd
