// The file helpers, the initial-state file and the board model: what start-up reads and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config_request.h"
#include "file_utils.h"
#include "identity.h"
#include "temp_dir.h"

namespace fleetd {
namespace {

// Masking with 07777 keeps the permission bits plus the setuid, setgid and sticky bits, and drops
// the file type.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// An ordinary ofstream with the default mode, truncating any existing file.
void put(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The existing 0644 file ends up 0600 and holds only "new", so the older, longer content is
// truncated. The embedded NUL in the second write shows the length is taken from the string, not
// from a C terminator.
TEST(WriteFile, IsPrivateFromTheFirstByteAlsoOverAnOlderOpenFile) {
    TempDir dir;
    std::string key = dir.file("client.key");
    put(key, "an older, longer content");
    chmod(key.c_str(), 0644);
    ASSERT_TRUE(write_file(key, "new"));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(read_file(key), "new");
    ASSERT_TRUE(write_file(dir.file("fresh"), std::string("a\0b", 3)));
    EXPECT_EQ(mode_of(dir.file("fresh")), 0600u);
    EXPECT_EQ(read_file(dir.file("fresh")), std::string("a\0b", 3));
}

// Writing through a symbolic link fails with one stderr line naming the link, and the target keeps
// its content.
TEST(WriteFile, RefusesToFollowALinkAndReportsIt) {
    TempDir dir;
    put(dir.file("target"), "keep");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_file(dir.file("link"), "secret"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file " + dir.file("link") + " for writing\n");
    EXPECT_EQ(read_file(dir.file("target")), "keep");
}

// The directory is created 0700, and a second call on the existing directory succeeds and leaves
// the mode at 0700.
TEST(EnsureDirectory, CreatesAPrivateDirectoryAndAcceptsAnExistingOne) {
    TempDir dir;
    std::string mqtt = dir.file("mqtt");
    ensure_directory(mqtt);
    EXPECT_EQ(mode_of(mqtt), 0700u);
    ensure_directory(mqtt);
    EXPECT_EQ(mode_of(mqtt), 0700u);
}

// Trailing "\r" and "\n" are removed ("abc\r\n\n" gives "abc"), but the first character is never
// removed: "\n" stays "\n" and "\r\n" becomes "\r". A newline inside the text stays.
TEST(FileHelpers, StripLineEndAndEmptyFiles) {
    struct {
        std::string in, out;
    } cases[] = {{"abc\n", "abc"}, {"abc\r\n\n", "abc"}, {"\n", "\n"}, {"\r\n", "\r"}, {"a\nb", "a\nb"}, {"", ""}};
    for (auto& c : cases) {
        std::string text = c.in;
        strip_line_end(text);
        EXPECT_EQ(text, c.out);
    }
    TempDir dir;
    put(dir.file("empty"), "");
    put(dir.file("full"), "x");
    // A missing file is not empty. read_file gives no value for it, but gives "" for an existing
    // empty file.
    EXPECT_TRUE(is_empty_file(dir.file("empty")));
    EXPECT_FALSE(is_empty_file(dir.file("full")));
    EXPECT_FALSE(is_empty_file(dir.file("missing")));
    EXPECT_FALSE(read_file(dir.file("missing")));
    EXPECT_EQ(read_file(dir.file("empty")), "");
}

// With no state file, the first request is true and the file then holds "false". A file holding
// exactly "true" counts as true again, while "", "yes" and "truex" all count as false.
TEST(InitialRequest, TrueOnceAfterInstallationThenFalse) {
    TempDir dir;
    std::string state = dir.file("initial.state");
    Json first = Json::object();
    add_initial_request(first, state);
    EXPECT_EQ(first.dump(), R"({"initial_request":true})");
    EXPECT_EQ(read_file(state), "false");
    Json second = Json::object();
    add_initial_request(second, state);
    EXPECT_EQ(second.dump(), R"({"initial_request":false})");

    put(state, "true");  // a file set back by hand counts again
    Json again = Json::object();
    add_initial_request(again, state);
    EXPECT_EQ(again["initial_request"], true);
    for (const char* word : {"", "yes", "truex"}) {
        put(state, word);
        Json other = Json::object();
        add_initial_request(other, state);
        EXPECT_EQ(other["initial_request"], false) << word;
    }
}

// When the state file cannot be created, the request is false rather than true.
TEST(InitialRequest, UnwritableStateIsFalse) {
    TempDir dir;
    Json message = Json::object();
    add_initial_request(message, dir.file("no-such-dir/initial.state"));
    EXPECT_EQ(message["initial_request"], false);
}

// The board's model is kept when the distribution is ORSO-OS or absent, and any other distribution
// replaces it ("OpenWrt" over "TP-Link Archer"). A distribution alone gives that distribution.
// Neither field, or text that is not JSON, gives no model.
TEST(ModelFromBoard, ChoosesBoardModelOrDistribution) {
    struct {
        const char* reply;
        std::optional<std::string> model;
    } cases[] = {
        {R"({"model": "ORSO-RX5", "release": {"distribution": "ORSO-OS"}})", "ORSO-RX5"},
        {R"({"model": "TP-Link Archer", "release": {"distribution": "OpenWrt"}})", "OpenWrt"},
        {R"({"model": "ORSO-LX2"})", "ORSO-LX2"},
        {R"({"model": "ORSO-LX2", "release": {"version": "1"}})", "ORSO-LX2"},
        {R"({"release": {"distribution": "ORSO-OS"}})", "ORSO-OS"},
        {R"({"release": {"distribution": "OpenWrt"}})", "OpenWrt"},
        {R"({"hostname": "x"})", std::nullopt},
        {"{\"model\": \"ORSO-BX1\", \"release\": {\"distribution\": \"ORSO-OS\"}}\n\n", "ORSO-BX1"},
        {"not json", std::nullopt},
    };
    for (auto& c : cases) {
        std::optional<Json> board = parse_board_info(c.reply);
        EXPECT_EQ(board ? model_from_board(*board) : std::nullopt, c.model) << c.reply;
    }
}

// Only the first line is read, cut to 17 characters. A shorter first line ("02:52") is returned as
// it is, a missing final newline is fine, and an empty or missing file gives nothing.
TEST(LabelMac, FirstSeventeenCharactersOfTheFirstLine) {
    TempDir dir;
    struct {
        const char* content;
        std::optional<std::string> mac;
    } cases[] = {
        {"02:52:58:35:00:01\n", "02:52:58:35:00:01"},
        {"02:52:58:35:00:01:ff:ee\nsecond\n", "02:52:58:35:00:01"},
        {"02:52\n02:52:58:35:00:01\n", "02:52"},
        {"02:52:58:35:00:01", "02:52:58:35:00:01"},
        {"", std::nullopt},
    };
    for (auto& c : cases) {
        put(dir.file("label_mac"), c.content);
        EXPECT_EQ(read_label_mac(dir.file("label_mac").c_str()), c.mac) << c.content;
    }
    EXPECT_EQ(read_label_mac(dir.file("missing").c_str()), std::nullopt);
    EXPECT_EQ(read_label_mac(nullptr), std::nullopt);  // a model the board library does not know
}

}  // namespace
}  // namespace fleetd
