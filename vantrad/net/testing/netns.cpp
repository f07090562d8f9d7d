#include "net/testing/netns.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "orso/process.h"

namespace vantra::net::testing {

void NetnsTest::SetUp() {
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << std::strerror(errno);
    // Mounts made here must not reach the host.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    // A fresh /run: wireguard-go's socket directory (and xtables.lock) stay private to the test,
    // and no mount point has to be created on the host.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir("/run/wireguard", 0700), 0) << std::strerror(errno);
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

std::string NetnsTest::output(const std::vector<std::string>& argv) {
    std::string out;
    orso::RunResult r = orso::run_program(argv, out);
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << out;
    return out;
}

void NetnsTest::addUplink() {
    Run({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"});
    for (const char* name : {"wan0", "wan0p"}) {
        Run({"ip", "link", "set", name, "addrgenmode", "none"});
        Run({"ip", "link", "set", name, "up"});
    }
    // Routes through a link without carrier are refused or flagged: wait for it.
    std::string out;
    for (int i = 0; i < 500 && out.find(" UP ") == std::string::npos; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out = output({"ip", "-br", "link", "show", "wan0"});
    }
    ASSERT_NE(out.find(" UP "), std::string::npos) << out;
    Run({"ip", "addr", "add", "198.51.100.2/24", "dev", "wan0"});
}

}  // namespace vantra::net::testing
