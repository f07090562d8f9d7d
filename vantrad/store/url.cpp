#include "url.h"

#include <string>

namespace vantra::store {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII bytes a host (with port and IPv6 brackets) may hold as they are.
bool hostByte(unsigned char c) {
    if (isAlnum(c)) return true;
    for (const char ok : std::string_view("!$&'()*+,;=:[]<>\"-_.~")) {
        if (c == static_cast<unsigned char>(ok)) return true;
    }
    return false;
}

enum class Part { Other, Host, Zone };

// Every "%" is followed by two hex digits. In a host only non-ASCII bytes (and %25) may be
// escaped and every ASCII byte must be a host byte; a zone may escape a space or a host byte.
bool validEscapes(std::string_view s, Part part) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size()) return false;
            if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            const bool pct25 = s.substr(i, 3) == "%25";
            if (part == Part::Host && v < 0x80 && !pct25) return false;
            if (part == Part::Zone && !pct25 && v != ' ' && !hostByte(v)) return false;
            i += 3;
            continue;
        }
        if (part != Part::Other && c < 0x80 && !hostByte(c)) return false;
        ++i;
    }
    return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (const char c : port.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool validHost(std::string_view host) {
    if (host.starts_with("[")) {
        const auto close = host.rfind(']');
        if (close == host.npos) return false;
        if (!validOptionalPort(host.substr(close + 1))) return false;
        // An IPv6 zone is introduced by an escaped percent sign (fe80::1%25eth0).
        if (const auto zone = host.substr(0, close).find("%25"); zone != host.npos) {
            return validEscapes(host.substr(0, zone), Part::Host) &&
                   validEscapes(host.substr(zone, close - zone), Part::Zone) &&
                   validEscapes(host.substr(close), Part::Host);
        }
    } else if (const auto colon = host.rfind(':'); colon != host.npos) {
        if (!validOptionalPort(host.substr(colon))) return false;
    }
    return validEscapes(host, Part::Host);
}

// Letters, digits and - . _ : ~ ! $ & ' ( ) * + , ; = % @ only; nothing outside ASCII.
bool validUserinfo(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c)) continue;
        if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) {
            return false;
        }
    }
    return validEscapes(s, Part::Other);
}

bool validAuthority(std::string_view authority) {
    const auto at = authority.rfind('@');
    if (at == authority.npos) return validHost(authority);
    return validHost(authority.substr(at + 1)) && validUserinfo(authority.substr(0, at));
}

// The scheme ends at the first ":" when everything before it is a letter followed by letters,
// digits, "+", "-" or "."; anything else means there is no scheme. Sets scheme and rest.
bool splitScheme(std::string_view s, std::string_view& scheme, std::string_view& rest) {
    scheme = {};
    rest = s;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return true;
            continue;
        }
        if (c == ':') {
            if (i == 0) return false;  // a colon first: no scheme before it
            scheme = s.substr(0, i);
            rest = s.substr(i + 1);
        }
        return true;
    }
    return true;
}

}  // namespace

bool isParseableURL(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return false;
    }
    std::string_view fragment;
    if (const auto hash = s.find('#'); hash != s.npos) {
        fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    if (!validEscapes(fragment, Part::Other)) return false;
    if (s == "*") return true;

    std::string_view scheme, rest;
    if (!splitScheme(s, scheme, rest)) return false;
    // The query is not checked.
    rest = rest.substr(0, rest.find('?'));

    if (!rest.starts_with("/")) {
        if (!scheme.empty()) return true;  // opaque, as in mailto:someone
        // A relative reference cannot have a colon in its first segment.
        if (rest.substr(0, rest.find('/')).find(':') != rest.npos) return false;
    }
    if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        auto authority = rest.substr(2);
        const auto slash = authority.find('/');
        rest = slash == authority.npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);
        if (!validAuthority(authority)) return false;
    }
    return validEscapes(rest, Part::Other);
}

}  // namespace vantra::store
