#include "banner.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace vantra::main {

namespace {

// Plain ASCII, so its lengths in bytes and in characters agree.
constexpr std::string_view logo = R"LOGO(
__     __     _      _   _   _____   ____       _
\ \   / /    / \    | \ | | |_   _| |  _ \     / \
 \ \ / /    / _ \   |  \| |   | |   | |_) |   / _ \
  \ V /    / ___ \  | |\  |   | |   |  _ <   / ___ \
   \_/    /_/   \_\ |_| \_|   |_|   |_| \_\ /_/   \_\
)LOGO";

std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::string padRight(std::string_view s, size_t width) {
    std::string out(s);
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

}  // namespace

std::string bannerText(std::string_view logoText, std::string_view version) {
    while (!logoText.empty() && logoText.back() == '\n') logoText.remove_suffix(1);
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        size_t end = logoText.find('\n', start);
        lines.push_back(logoText.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    size_t width = 0;
    for (auto line : lines) width = std::max(width, line.size());

    std::string out = "╔" + repeat("═", width + 2) + "╗\n";
    for (auto line : lines) out += "║ " + padRight(line, width) + " ║\n";
    out += "╟" + repeat("─", width + 2) + "╢\n";
    std::string v = "Version: " + std::string(version);
    size_t pad = v.size() < width ? (width - v.size()) / 2 : 0;
    out += "║ " + padRight(std::string(pad, ' ') + v, width) + " ║\n";
    out += "╚" + repeat("═", width + 2) + "╝\n";
    return out;
}

void PrintBanner(std::string_view version) {
    std::string text = bannerText(logo, version);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Before any log line of the daemon's other writers on standard output.
    std::fflush(stdout);
}

}  // namespace vantra::main
