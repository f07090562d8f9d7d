/*
 * Gives each test fresh network and mount namespaces, so links, routes and mounts it makes stay
 * off the host. Run executes a command and fails the test with the full command line, spawn error,
 * status and output.
 */
#include "netns.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "orso/process.h"

namespace vantra::net::testing {

void NetnsTest::SetUp() {
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << std::strerror(errno);
    // Mounts made here must not reach the host.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    // The result is ignored so an existing directory is fine; the mount below fails the test if
    // the path cannot be used.
    mkdir("/run/wireguard", 0700);
    ASSERT_EQ(mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
    Run({"ip", "link", "set", "lo", "up"});
}

void NetnsTest::Run(const std::vector<std::string>& argv) {
    std::string output;
    orso::RunResult r = orso::run_program(argv, output);
    std::string command;
    for (const auto& a : argv) command += a + " ";
    ASSERT_TRUE(r.ok()) << command << "failed (" << r.spawn_error << "/" << r.status
                        << "): " << output;
}

}  // namespace vantra::net::testing
