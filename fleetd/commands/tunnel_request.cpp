#include "commands/tunnel_request.h"

#include <charconv>

#include "orsolog.h"

namespace fleetd {
namespace {

constexpr uint16_t kDefaultSshPort = 22;

// An integer or decimal text in 1..65535; none otherwise (also for numbers that would wrap).
std::optional<uint16_t> port_field(const Json& message, std::string_view name) {
    std::optional<std::string> text = field_as_text(message, name);
    if (!text) return std::nullopt;
    uint32_t value = 0;
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, value);
    if (text->empty() || ec != std::errc() || at != end || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

// A text that ssh takes as one plain value: never an option, never split.
bool plain_argument(const std::string& text) {
    if (!text.empty() && text.front() == '-') return false;
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

// The text of a string field that is a plain argument.
std::optional<std::string> argument_field(const Json& message, std::string_view name) {
    const std::string* text = text_field(message, name);
    if (text == nullptr || !plain_argument(*text)) return std::nullopt;
    return *text;
}

}  // namespace

std::optional<TunnelRequest> tunnel_request(const Json& message) {
    std::optional<uint16_t> localport = port_field(message, "localport");
    if (!localport) {
        log_fatal("Missing or invalid localport.\n");
        return std::nullopt;
    }
    std::optional<uint16_t> remoteport = port_field(message, "remoteport");
    if (!remoteport) {
        log_fatal("Missing or invalid remoteport.\n");
        return std::nullopt;
    }
    std::optional<uint16_t> sshport = find_field(message, "sshport")
                                          ? port_field(message, "sshport")
                                          : std::optional<uint16_t>(kDefaultSshPort);
    std::optional<std::string> ipaddr = argument_field(message, "ipaddr");
    std::optional<std::string> remoteuser = argument_field(message, "remoteuser");
    std::optional<std::string> remoteaddr = argument_field(message, "remoteaddr");
    const std::string* cert = text_field(message, "cert");
    if (!sshport || !ipaddr || !remoteuser || !remoteaddr || cert == nullptr) {
        log_fatal("Missing or invalid required fields.\n");
        return std::nullopt;
    }
    return TunnelRequest{.ipaddr = std::move(*ipaddr),
                         .localport = *localport,
                         .remoteport = *remoteport,
                         .remoteuser = std::move(*remoteuser),
                         .remoteaddr = std::move(*remoteaddr),
                         .sshport = *sshport,
                         .cert = *cert};
}

std::string tunnel_key_path(std::string_view directory, std::string_view request_id) {
    std::string name(request_id);
    for (char& c : name) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
        if (!kept) c = '_';
    }
    return std::string(directory) + "/" + name;
}

std::vector<std::string> tunnel_arguments(const TunnelRequest& request, const std::string& key_path,
                                          const std::string& known_hosts) {
    const std::string forward =
        std::to_string(request.remoteport) + ":" + request.ipaddr + ":" + std::to_string(request.localport);
    // clang-format off
    return {"ssh", "-i", key_path, "-N", "-q", "-R", forward, "-p", std::to_string(request.sshport),
            "-o", "StrictHostKeyChecking=yes",
            // Only the configured file vouches for a relay, not the system-wide one.
            "-o", "UserKnownHostsFile=" + known_hosts,
            "-o", "GlobalKnownHostsFile=/dev/null",
            // Nobody answers a prompt here: a key that needs a passphrase fails instead of waiting.
            "-o", "BatchMode=yes",
            // A relay that refuses the forward ends ssh, rather than a tunnel leading nowhere staying up.
            "-o", "ExitOnForwardFailure=yes",
            request.remoteuser + "@" + request.remoteaddr};
    // clang-format on
}

}  // namespace fleetd
