// The framed banner the daemon prints at start.
#pragma once

#include <string>
#include <string_view>

namespace vantra::main {

// The logo framed with box-drawing characters, with a centred "Version: <version>" line below a
// separator. The frame is as wide as the longest logo line; a longer version line is written
// whole and sticks out of it.
std::string bannerText(std::string_view logo, std::string_view version);

// Writes the banner of the daemon's own logo to standard output.
void PrintBanner(std::string_view version);

}  // namespace vantra::main
