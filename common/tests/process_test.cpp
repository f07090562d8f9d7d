#include "orso/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

TEST(RunProgram, CollectsBothStreamsAndTheStatus) {
    std::string output = "stale";
    orso::RunResult r =
        orso::run_program({"sh", "-c", "echo out; echo err >&2; read x || exit 3"}, output);
    EXPECT_EQ(r.spawn_error, 0);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);  // standard input is empty
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(output, "out\nerr\n");
}

TEST(RunProgram, SignalAndMissingProgram) {
    std::string output;
    orso::RunResult killed = orso::run_program({"sh", "-c", "kill -TERM $$"}, output);
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.status, SIGTERM);

    orso::RunResult missing = orso::run_program({"/nonexistent/program"}, output);
    EXPECT_EQ(missing.spawn_error, ENOENT);
    EXPECT_EQ(orso::run_program({}, output).spawn_error, EINVAL);
    EXPECT_EQ(orso::run_program({"true"}).status, 0);
}

}  // namespace
