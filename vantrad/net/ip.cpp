/*
 * Turns IP literals and CIDR texts into IP and Prefix values and back into text. A Prefix keeps
 * the address as written; Masked derives the network by clearing the bits past the length. The
 * family is chosen by whether the text holds a colon, and inet_pton then decides whether the
 * literal is valid.
 */
#include "net/ip.h"

#include <arpa/inet.h>

#include <algorithm>

#include "orso/format.h"

namespace vantra::net {

bool IP::IsUnspecified() const {
    return family != AF_UNSPEC &&
           std::all_of(bytes.begin(), bytes.begin() + size(), [](uint8_t b) { return b == 0; });
}

std::string IP::String() const {
    if (family == AF_UNSPEC) return {};
    char buf[INET6_ADDRSTRLEN];
    // An address that inet_ntop cannot print yields an empty text.
    return inet_ntop(family, bytes.data(), buf, sizeof buf) ? buf : "";
}

Prefix Prefix::Masked() const {
    Prefix p = *this;
    for (size_t i = 0; i < p.addr.size(); ++i) {
        int keep = std::clamp(len - static_cast<int>(i) * 8, 0, 8);
        p.addr.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
    }
    return p;
}

std::string Prefix::String() const {
    return addr.String() + "/" + std::to_string(len);
}

orso::Result<IP> ParseIP(std::string_view text) {
    std::string s(text);  // inet_pton wants a terminated text
    IP ip;
    ip.family = s.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (inet_pton(ip.family, s.c_str(), ip.bytes.data()) != 1)
        return orso::errorf("invalid IP address: %s", text);
    return ip;
}

orso::Result<Prefix> ParseCIDR(std::string_view text) {
    auto bad = [&] { return orso::errorf("invalid CIDR address: %s", text); };
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return bad();
    auto addr = ParseIP(text.substr(0, slash));
    if (!addr) return bad();
    Prefix p;
    p.addr = *addr;
    std::string_view len = text.substr(slash + 1);
    // At most three digits and no sign, so stoi cannot overflow or see -1; "020" reads as 20,
    // while "1000" and " 8" fail.
    if (len.empty() || len.size() > 3 ||
        !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return bad();
    p.len = std::stoi(std::string(len));
    // Bounded by the family's bits: 32 for IPv4, 128 for IPv6.
    if (p.len > static_cast<int>(p.addr.size() * 8)) return bad();
    return p;
}

}  // namespace vantra::net
