/*
 * Checks bannerText for the frame width, the centring of the version line, and a version line
 * wider than the frame. The tests compare the whole output or search for one expected line.
 */
#include "banner.h"

#include <gtest/gtest.h>

#include <string>

namespace vantra::main {
namespace {

// This helper takes a string so it can repeat the multibyte box-drawing characters.
std::string repeat(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The trailing newlines are stripped, and the leading newline leaves an empty first line padded to
// 5 spaces. "Version: x" has 10 characters, more than 5, so it gets no padding and sticks out of
// the frame.
TEST(Banner, FrameIsAsWideAsTheLongestLine) {
    // Lines of lengths 0 and 5: W = 5.
    EXPECT_EQ(bannerText("\nABCDE\n\n", "x"), "╔" + repeat("═", 7) +
                                                  "╗\n"
                                                  "║       ║\n"
                                                  "║ ABCDE ║\n"
                                                  "╟" +
                                                  repeat("─", 7) +
                                                  "╢\n"
                                                  "║ Version: x ║\n"
                                                  "╚" +
                                                  repeat("═", 7) + "╝\n");
}

TEST(Banner, VersionIsCentredTruncatingTowardZero) {
    // W = 56, V = "Version: 1.0.1" (14): P = 21, padded on the right to 56.
    std::string text = bannerText(std::string(56, '#'), "1.0.1");
    // 56 - 14 = 42, halved to 21 spaces on the left. Padding to the frame width then adds 21
    // spaces on the right.
    EXPECT_NE(
        text.find("║ " + std::string(21, ' ') + "Version: 1.0.1" + std::string(21, ' ') + " ║\n"),
        std::string::npos)
        << text;
    // W = 15: P = 0 (1 / 2), one space after.
    EXPECT_NE(bannerText(std::string(15, '#'), "1.0.1").find("║ Version: 1.0.1  ║\n"),
              std::string::npos);
}

// 13 < 14, so P = 0 and the version line is not cut to fit the frame.
TEST(Banner, LongerVersionLineIsWrittenWhole) {
    // W = 13 < 14: P = 0 and the line is wider than the frame.
    std::string text = bannerText(std::string(13, '#'), "1.0.1");
    EXPECT_EQ(text, "╔" + repeat("═", 15) +
                        "╗\n"
                        "║ " +
                        std::string(13, '#') +
                        " ║\n"
                        "╟" +
                        repeat("─", 15) +
                        "╢\n"
                        "║ Version: 1.0.1 ║\n"
                        "╚" +
                        repeat("═", 15) + "╝\n");
}

}  // namespace
}  // namespace vantra::main
