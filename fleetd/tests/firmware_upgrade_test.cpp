// The image file named by the controller's request id, and sysupgrade's output read after a
// non-zero exit.
#include "commands/firmware_upgrade.h"

#include <gtest/gtest.h>

#include <string_view>

namespace fleetd {
namespace {

// Each byte that is not an ASCII letter, digit, hyphen or underscore becomes one underscore,
// between "/tmp/" and ".bin"; "../../" turns into six underscores, so the name never climbs out of
// /tmp, and an empty id still gives "/tmp/.bin".
TEST(FirmwareUpgrade, ImagePathKeepsOnlyLettersDigitsHyphensAndUnderscores) {
    const struct {
        // The id is a string_view, so a case built with an explicit length can carry an embedded
        // NUL byte through to the function under test.
        std::string_view request_id;
        std::string_view path;
    } cases[] = {
        {"fw-2024_07-Z9", "/tmp/fw-2024_07-Z9.bin"},
        {"../../etc/passwd", "/tmp/______etc_passwd.bin"},
        {"a b;rm -rf /", "/tmp/a_b_rm_-rf__.bin"},
        {"v1.2.3", "/tmp/v1_2_3.bin"},
        {"$(reboot)`x`", "/tmp/__reboot__x_.bin"},
        {"caf\xc3\xa9", "/tmp/caf__.bin"},  // each byte of a multi-byte character
        {std::string_view("a\0b\n", 4), "/tmp/a_b_.bin"},
        {"", "/tmp/.bin"},
    };
    // The request id is streamed after the check so that a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(firmware_image_path(c.request_id), c.path) << c.request_id;
}

// A line counts only when it is exactly "Command failed: Connection failed", case and all, with an
// optional trailing "\r"; it may sit anywhere in the output, even before other lines, but any
// prefix or suffix on that line disqualifies it.
TEST(FirmwareUpgrade, OnlyALostBusConnectionCountsAsACutOffUpgradeCall) {
    const struct {
        std::string_view output;
        bool cut_off;
    } cases[] = {
        {"Command failed: Connection failed\n", true},
        {"Command failed: Connection failed", true},
        {"Saving config files...\nCommand failed: Connection failed\r\n", true},
        {"Commencing upgrade. Closing all shell sessions.\nCommand failed: Connection failed\nkilled\n", true},
        {"", false},
        {"Image check failed.\n", false},
        {"Command failed: Request timed out\n", false},  // procd may never have started the upgrade
        {"Command failed: Permission denied\n", false},
        {"Command failed: Not found\n", false},
        {"xCommand failed: Connection failed\n", false},
        {"Command failed: Connection failed again\n", false},
        {"command failed: connection failed\n", false},
    };
    // The output text is streamed so a failing case can be told apart from the others.
    for (const auto& c : cases) EXPECT_EQ(upgrade_call_cut_off(c.output), c.cut_off) << c.output;
}

}  // namespace
}  // namespace fleetd
