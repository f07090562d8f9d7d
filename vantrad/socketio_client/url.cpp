/*
 * Parses a server URL into a Url. ParseUrl trims surrounding whitespace, then Parse checks the
 * characters and the scheme, drops the fragment, keeps the query and cuts out the authority.
 * SplitAuthority turns the authority into a lower-cased host and a port. The port defaults to 443
 * for secure schemes and 80 otherwise. Each step returns a reason, with "" for success, and
 * ParseUrl turns a non-empty reason into an error quoting the trimmed text.
 */
#include "socketio_client/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace vantra::socketio_client {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool IsRegNameChar(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~';
}

bool IsIPv6(const std::string& s) {
    in6_addr addr;
    return inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

// Reason why `authority` (no user info) does not name a host and port, or "" when it does.
std::string SplitAuthority(std::string_view authority, Url& url) {
    std::string_view port;
    // A bracketed host must be an IPv6 literal; it is stored without its brackets.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "missing ']' in host";
        url.host = Lower(authority.substr(1, close - 1));
        if (!IsIPv6(url.host)) return "invalid IPv6 address in host";
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return "invalid character after ']' in host";
        if (!rest.empty()) port = rest.substr(1);
    } else {
        // Everything after the first colon is the port, so "a:b:c" gets the port "b:c" and fails
        // the digit check.
        const auto colon = authority.find(':');
        url.host = Lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (!std::all_of(url.host.begin(), url.host.end(),
                         [](unsigned char c) { return IsRegNameChar(c); })) {
            return "invalid character in host name";
        }
    }
    if (url.host.empty()) return "missing host";
    if (port.empty()) {
        url.port = url.secure ? 443 : 80;
        return "";
    }
    unsigned value = 0;
    for (const char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return "invalid port";
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The range is checked after each digit, so value never overflows; "65536" is refused at
        // its last digit.
        if (value > 65535) return "invalid port";
    }
    url.port = static_cast<std::uint16_t>(value);
    return "";
}

// Reason why `text` is no usable server URL, or "" when it is one.
std::string Parse(std::string_view text, Url& url) {
    // Runs after trimming, so only inner spaces, control characters and DEL are caught here.
    if (std::any_of(text.begin(), text.end(),
                    [](unsigned char c) { return c < 0x21 || c == 0x7f; })) {
        return "invalid character in URL";
    }
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return "missing scheme";
    url.scheme = Lower(text.substr(0, sep));
    if (url.scheme == "wss" || url.scheme == "https") {
        url.secure = true;
    } else if (url.scheme != "ws" && url.scheme != "http") {
        return "unsupported scheme \"" + url.scheme + "\"";
    }
    auto rest = text.substr(sep + 3);
    // The fragment is cut off first, so a '?' inside it never starts a query.
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
    // The authority ends at the first '/' or '?' and keeps its original case; any path is dropped.
    url.authority = std::string(rest.substr(0, rest.find_first_of("/?")));
    if (url.authority.find('@') != std::string::npos) return "user information is not supported";
    return SplitAuthority(url.authority, url);
}

// After parsing, only an IPv6 host contains ':', so it gets its brackets back.
std::string Bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string Url::String() const {
    return scheme + "://" + Bracketed(host) + ":" + std::to_string(port) + "/" +
           (query.empty() ? "" : "?" + query);
}

std::string Url::HostHeader() const {
    const bool default_port = port == (secure ? 443 : 80);
    return default_port ? Bracketed(host) : Bracketed(host) + ":" + std::to_string(port);
}

orso::Result<Url> ParseUrl(std::string_view text) {
    // An all-whitespace input becomes empty and is then refused with "missing scheme".
    const auto first = text.find_first_not_of(kSpace);
    text = first == std::string_view::npos
               ? std::string_view{}
               : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    Url parsed;
    const auto reason = Parse(text, parsed);
    if (!reason.empty()) return orso::Error("parse \"" + std::string(text) + "\": " + reason);
    return parsed;
}

}  // namespace vantra::socketio_client
