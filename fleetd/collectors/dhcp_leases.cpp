// The DHCP server's current leases, from dnsmasq's lease file.
#include <cctype>
#include <string_view>

#include "collectors/collectors.h"
#include "file_utils.h"
#include "orsolog.h"

namespace fleetd {
namespace {

constexpr const char* kLeaseFile = "/tmp/dhcp.leases";

// Reads fields as sscanf's "%Ns" does: blanks skipped, then at most width non-blank characters
// (a longer word leaves its rest to the next field).
class FieldReader {
  public:
    explicit FieldReader(std::string_view line) : rest_(line) {}

    std::optional<std::string> next(size_t width) {
        while (!rest_.empty() && std::isspace(static_cast<unsigned char>(rest_.front()))) rest_.remove_prefix(1);
        size_t n = 0;
        while (n < rest_.size() && n < width && !std::isspace(static_cast<unsigned char>(rest_[n]))) ++n;
        if (n == 0) return std::nullopt;
        std::string field(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return field;
    }

  private:
    std::string_view rest_;
};

// expiry, MAC address, IP address, host name, client id.
std::optional<Json> lease_of(std::string_view line) {
    FieldReader reader(line);
    std::optional<std::string> expiry = reader.next(31), mac = reader.next(31), ip = reader.next(31);
    std::optional<std::string> host = reader.next(63), duid = reader.next(63);
    if (!expiry || !mac || !ip || !host || !duid) return std::nullopt;
    return Json{{"expiry", *expiry == "0" ? "infinite" : *expiry},
                {"mac_address", *mac},
                {"ip_address", *ip},
                {"hostname", *host == "*" ? "" : *host},
                {"DUID", *duid}};
}

}  // namespace

bool collect_dhcp_leases(Json& message, const Sources& sources) {
    const std::string path = sources.path(kLeaseFile);
    // No leases: nothing worth publishing, and nothing wrong either.
    if (is_empty_file(path)) return false;
    std::optional<std::string> content = read_file(path);
    if (!content || content->empty()) {
        log_error("Failed to read file or file is empty.\n");
        return false;
    }
    Json leases = Json::array();
    std::string_view rest = *content;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty()) continue;
        if (std::optional<Json> lease = lease_of(line)) {
            leases.push_back(std::move(*lease));
        } else {
            log_error("Failed to parse a line correctly: %s\n", std::string(line).c_str());
        }
    }
    message["active_dhcp_leases"] = std::move(leases);
    return true;
}

}  // namespace fleetd
