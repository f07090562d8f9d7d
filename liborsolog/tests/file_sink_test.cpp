// The sink that writes dated lines to an open stream.
#include "test_support.h"

namespace {

TEST(LiborsologFileSink, LineHasDateTimeLevelLocationAndMessage) {
    in_fresh_process([] {
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(log_add_fp(out, ORSOLOG_TRACE), 0);
        // Quiet keeps the line off standard error; the file sink still gets it.
        log_set_quiet(true);
        auto stamps = stamps_around(Stamp::kDateTime, [] {
            // The doubled %% must reach the file as a single percent sign.
            log_log(ORSOLOG_ERROR, "disk.c", 12, "%s at %d%%", "sda1", 93);
        });
        // Read through the descriptor: only what the sink flushed is visible there.
        EXPECT_TRUE(stamped(read_fd(fileno(out)), stamps, " ERROR disk.c:12: sda1 at 93%\n"));
        fclose(out);
    });
}

TEST(LiborsologFileSink, WritesOnlyFromItsMinimumLevel) {
    in_fresh_process([] {
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        // WARN is the sink's minimum, so INFO is dropped while WARN and FATAL are written.
        ASSERT_EQ(log_add_fp(out, ORSOLOG_WARN), 0);
        log_set_quiet(true);
        log_log(ORSOLOG_INFO, "a.c", 1, "skipped");
        // Read straight after the INFO call, so a line it wrongly wrote cannot hide among the
        // later ones.
        EXPECT_EQ(read_fd(fileno(out)), "");
        log_log(ORSOLOG_WARN, "a.c", 2, "kept");
        log_log(ORSOLOG_FATAL, "a.c", 3, "kept too");
        const std::string text = read_fd(fileno(out));
        // Level names are padded to five characters, hence two spaces after WARN and one after
        // FATAL.
        EXPECT_NE(text.find(" WARN  a.c:2: kept\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" FATAL a.c:3: kept too\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("skipped"), std::string::npos) << text;
        fclose(out);
    });
}

}  // namespace
