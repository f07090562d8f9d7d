/*
 * Speaks the userspace WireGuard control socket's line-based text protocol to read and configure
 * one device. GetDevice and ConfigureDevice each open a fresh Unix stream connection to the socket
 * for the link name, send a single request, read until the empty line that ends the answer, and
 * close the descriptor when the Connection leaves scope. FormatSetRequest builds the set request
 * from a WGConfig. ParseGetResponse turns the key=value answer into a WGDevice: device keys come
 * first, each public_key line opens a new peer, and an errno line ends the answer. A socket that
 * is missing or no longer served is reported as ENODEV, and any malformed line fails the whole
 * call.
 */
#include "net/wgctl_uapi.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "net/link.h"
#include "orso/format.h"

namespace vantra::net {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes two lowercase digits per byte, high nibble first, so the byte 0xa0 becomes "a0" and a
// 32-byte key becomes 64 characters.
std::string hexKey(const WGKey& key) {
    std::string out;
    for (uint8_t b : key) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts exactly 64 digits in either case and fills the key two digits per byte, so "abc" fails
// on length and "zz" fails on its digits. Bytes written before a bad digit stay in out.
bool parseHexKey(std::string_view text, WGKey& out) {
    if (text.size() != 64) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hexDigit(text[2 * i]);
        int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
    // Both a parse error and an out-of-range value fail, so 70000 into a 16-bit port is rejected.
    // Trailing characters also fail, because the whole text must be consumed.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// 192.0.2.1:51820 or [2001:db8::1]:51820 (a zone after '%' is dropped).
bool parseUapiEndpoint(std::string_view text, Endpoint& out) {
    // The last colon is taken, so the colons inside a bracketed IPv6 address are never mistaken
    // for the port separator.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !parseNumber(text.substr(colon + 1), out.port))
        return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        // The zone is cut only inside brackets, so "[fe80::1%eth0]:51821" yields fe80::1 with port
        // 51821.
        host = host.substr(0, host.find('%'));
    }
    auto ip = ParseIP(host);
    if (!ip) return false;
    out.ip = *ip;
    return true;
}

// One connection per request: the descriptor lives only as long as this object, which closes it on
// destruction if Open got as far as creating the socket.
class Connection {
  public:
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    orso::Error Open(std::string_view name) {
        // The name is validated before it is spliced into a filesystem path, so a name such as
        // "../x" fails with the validator's error and no socket is created.
        if (orso::Error err = ValidLinkName(name)) return err;
        std::string path = UapiSocketPath(name);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return orso::Error::from_errno(errno);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            int code = errno;
            // No socket, or one that nobody serves any more: there is no such device.
            if (code == ENOENT || code == ECONNREFUSED) code = ENODEV;
            return orso::errorf("%s: %w", path, orso::Error::from_errno(code));
        }
        return {};
    }
    // Sends the request and reads the answer up to its closing empty line.
    orso::Error Exchange(std::string_view request, std::string& answer) {
        for (size_t done = 0; done < request.size();) {
            // send may write only part of the request, so the loop resumes from `done`.
            // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE.
            ssize_t n = send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return orso::Error::from_errno(errno);
            done += static_cast<size_t>(n);
        }
        answer.clear();
        char buf[4096];
        // The answer is complete only when it ends with an empty line. End of stream before that
        // is an error rather than a short answer.
        while (!answer.ends_with("\n\n")) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return orso::Error::from_errno(errno);
            if (n == 0) return orso::Error("uapi: connection closed before the answer ended");
            answer.append(buf, static_cast<size_t>(n));
        }
        return {};
    }

  private:
    int fd_ = -1;
};

// The errno line that ends every answer; a non-zero value is the failure.
orso::Error errnoLine(std::string_view value) {
    long long code = 0;
    if (!parseNumber(value, code)) return orso::errorf("uapi: bad errno %q", value);
    return orso::Error::from_errno(static_cast<int>(std::llabs(code)));
}

}  // namespace

orso::Result<WGDevice> UapiClient::GetDevice(std::string_view name) {
    Connection conn;
    std::string answer;
    if (orso::Error err = conn.Open(name)) return err;
    // The get request is the single line "get=1" followed by the empty line that ends every
    // request.
    if (orso::Error err = conn.Exchange("get=1\n\n", answer)) return err;
    auto dev = ParseGetResponse(answer);
    // The answer carries no device name, so the name asked for is filled in here.
    if (dev) dev->name = std::string(name);
    return dev;
}

orso::Error UapiClient::ConfigureDevice(std::string_view name, const WGConfig& config) {
    Connection conn;
    std::string answer;
    if (orso::Error err = conn.Open(name)) return err;
    if (orso::Error err = conn.Exchange(FormatSetRequest(config), answer)) return err;
    std::string_view line(answer);
    // A set answer is just the errno line: "errno=0\n\n" loses its two newlines and leaves
    // "errno=0", whose value "0" means success. Anything else before the errno line fails as a bad
    // answer.
    line.remove_suffix(std::min<size_t>(2, line.size()));
    if (!line.starts_with("errno=")) return orso::errorf("uapi: bad answer %q", answer);
    return errnoLine(line.substr(6));
}

std::string UapiSocketPath(std::string_view name) {
    return "/var/run/wireguard/" + std::string(name) + ".sock";
}

std::string FormatSetRequest(const WGConfig& config) {
    std::string out = "set=1\n";
    // Only fields that hold a value are written, so an fwmark explicitly set to 0 is sent as
    // "fwmark=0" and clears the mark, while an unset one leaves the device's mark alone.
    if (config.private_key) out += "private_key=" + hexKey(*config.private_key) + "\n";
    if (config.listen_port) out += orso::format("listen_port=%d\n", *config.listen_port);
    if (config.fwmark) out += orso::format("fwmark=%d\n", *config.fwmark);
    for (const WGPeerConfig& p : config.peers) {
        out += "public_key=" + hexKey(p.public_key) + "\n";
        // A removed peer gets only its key and the remove line. Any other settings on it are not
        // sent.
        if (p.remove) {
            out += "remove=true\n";
            continue;
        }
        if (p.preshared_key) out += "preshared_key=" + hexKey(*p.preshared_key) + "\n";
        if (p.endpoint) out += "endpoint=" + p.endpoint->String() + "\n";
        if (p.keepalive) out += orso::format("persistent_keepalive_interval=%d\n", *p.keepalive);
        if (p.replace_allowed_ips) out += "replace_allowed_ips=true\n";
        for (const Prefix& ip : p.allowed_ips) out += "allowed_ip=" + ip.String() + "\n";
    }
    // The trailing empty line ends the request. Without it the implementation would keep waiting
    // for more keys.
    return out + "\n";
}

orso::Result<WGDevice> ParseGetResponse(std::string_view text) {
    WGDevice dev;
    WGPeer* peer = nullptr;
    int64_t handshake_sec = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A final line without a newline is still processed, and the empty line that follows an
        // answer is skipped.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return orso::errorf("uapi: bad line %q", line);
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        bool ok = true;
        if (key == "errno") {
            // The errno line ends parsing, so anything after it is ignored. A non-zero value
            // discards everything parsed so far.
            if (orso::Error err = errnoLine(value)) return err;
            return dev;
        } else if (key == "private_key") {
            ok = parseHexKey(value, dev.private_key);
            // The public key is derived from the private key here rather than read from the
            // answer.
            dev.public_key = PublicKeyOf(dev.private_key);
        } else if (key == "listen_port") {
            ok = parseNumber(value, dev.listen_port);
        } else if (key == "fwmark") {
            ok = parseNumber(value, dev.fwmark);
        } else if (key == "public_key") {
            // Every following peer key applies to this newly added peer until the next public_key
            // line.
            peer = &dev.peers.emplace_back();
            ok = parseHexKey(value, peer->public_key);
        } else if (!peer) {
            // Device keys this client does not use; peer keys need a peer first.
        } else if (key == "preshared_key") {
            ok = parseHexKey(value, peer->preshared_key);
        } else if (key == "endpoint") {
            ok = parseUapiEndpoint(value, peer->endpoint.emplace());
        } else if (key == "persistent_keepalive_interval") {
            ok = parseNumber(value, peer->keepalive);
        } else if (key == "allowed_ip") {
            auto allowed = ParseCIDR(value);
            if (allowed) peer->allowed_ips.push_back(*allowed);
            ok = allowed.ok();
        } else if (key == "last_handshake_time_sec") {
            ok = parseNumber(value, handshake_sec);
            // The seconds line replaces the handshake time and the nanoseconds line adds to it, so
            // the order matters: 1700000000 then 500 gives 1700000000 s plus 500 ns. A peer
            // without these lines keeps a zero time.
            peer->last_handshake = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(handshake_sec)));
        } else if (key == "last_handshake_time_nsec") {
            int64_t nsec = 0;
            ok = parseNumber(value, nsec);
            peer->last_handshake += std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(nsec));
        } else if (key == "rx_bytes") {
            ok = parseNumber(value, peer->rx_bytes);
        } else if (key == "tx_bytes") {
            ok = parseNumber(value, peer->tx_bytes);
        }
        if (!ok) return orso::errorf("uapi: bad line %q", line);
    }
    // Reaching the end of the text without an errno line means the answer was cut short.
    return orso::Error("uapi: answer without errno");
}

}  // namespace vantra::net
