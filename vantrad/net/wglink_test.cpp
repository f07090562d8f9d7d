// WireGuard links on a kernel without WireGuard: the supervised userspace implementation.
#include "net/wglink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "net/wgctl_uapi.h"
#include "net/testing/netns.h"

namespace vantra::net {
namespace {

// These tests need the kernel to refuse WireGuard so the userspace path runs. SetUp skips before
// entering the namespace when the wireguard module is loaded.
class WGLinkTest : public testing::NetnsTest {
  protected:
    void SetUp() override {
        struct stat st;
        if (stat("/sys/module/wireguard", &st) == 0) GTEST_SKIP() << "this kernel has WireGuard";
        NetnsTest::SetUp();
        // Each test starts without the variable and sets it only when it wants the userspace
        // fallback.
        unsetenv("VANTRA_WG_USERSPACE");
    }
    // True when this process has no child left, running or unreaped.
    static bool noChildren() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }
};

TEST_F(WGLinkTest, WithoutAnImplementationTheKernelsErrorStays) {
    orso::Error err = AddWireGuardLink("wgl0");
    EXPECT_TRUE(err.is_errno(EOPNOTSUPP));
    EXPECT_EQ(err.message(), "operation not supported: Unknown device type");
    // An empty value counts as no implementation, so the kernel's error is returned again.
    setenv("VANTRA_WG_USERSPACE", "", 1);
    EXPECT_TRUE(AddWireGuardLink("wgl0").is_errno(EOPNOTSUPP));
    EXPECT_TRUE(noChildren());
}

TEST_F(WGLinkTest, UserspaceLinkLivesUntilDeleted) {
    setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
    ASSERT_FALSE(AddWireGuardLink("wgl1"));
    auto linkFound = LinkByName("wgl1");
    ASSERT_TRUE(linkFound) << linkFound.error().message();
    Link& link = *linkFound;
    // wireguard-go creates a TUN device, so the link's kind is tun, not wireguard.
    EXPECT_EQ(link.kind, "tun");
    EXPECT_FALSE(noChildren());

    // The second add finds the control socket answering for the name and reports EEXIST instead of
    // starting another child.
    orso::Error again = AddWireGuardLink("wgl1");
    EXPECT_TRUE(again.is_errno(EEXIST)) << again.message();

    ASSERT_FALSE(DeleteLink(link));
    EXPECT_TRUE(LinkByName("wgl1").error().is_errno(ENODEV));
    EXPECT_TRUE(noChildren()) << "the implementation ended and was reaped";
    // Once the implementation has ended, its socket no longer answers and the client reports
    // ENODEV.
    EXPECT_TRUE(UapiClient().GetDevice("wgl1").error().is_errno(ENODEV));

    // The name can be used again.
    ASSERT_FALSE(AddWireGuardLink("wgl1"));
    auto again_link = LinkByName("wgl1");
    ASSERT_TRUE(again_link) << again_link.error().message();
    ASSERT_FALSE(DeleteLink(*again_link));
    EXPECT_TRUE(noChildren());
}

// A control socket that answers for the name, with no link of that name: an existing link.
TEST_F(WGLinkTest, AnsweringSocketCountsAsExistingLink) {
    setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
    int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(srv, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = UapiSocketPath("wgf0");
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    // A one-shot server that answers a single get with success, so the add sees an answering
    // socket without any implementation running.
    std::thread server([srv] {
        int c = accept(srv, nullptr, nullptr);
        char buf[64];
        std::string req;
        while (!req.ends_with("\n\n")) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // 9 bytes is the length of "errno=0\n\n". The (void)! discards write's result without an
        // unused-result warning.
        if (req == "get=1\n\n") (void)!write(c, "errno=0\n\n", 9);
        close(c);
    });
    orso::Error err = AddWireGuardLink("wgf0");
    // The server thread is joined only after the add, so the add's probe is the one it serves.
    server.join();
    close(srv);
    EXPECT_TRUE(err.is_errno(EEXIST)) << err.message();
    // No child may remain, which shows nothing was started for the name.
    EXPECT_TRUE(noChildren());
}

TEST_F(WGLinkTest, ImplementationThatDoesNotServe) {
    struct Case {
        const char* program;
        const char* error;
    };
    const Case cases[] = {
        {"false", "false for wgl2 exited with status 1"},
        {"/nonexistent/wireguard-go", "start /nonexistent/wireguard-go: no such file or directory"},
    };
    for (const Case& c : cases) {
        setenv("VANTRA_WG_USERSPACE", c.program, 1);
        // Each case must leave no child behind, whether it failed to start or exited early.
        EXPECT_EQ(AddWireGuardLink("wgl2").message(), c.error);
        EXPECT_TRUE(noChildren());
    }
}

// The (device, inode) of what a descriptor refers to.
std::pair<dev_t, ino_t> objectOf(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// The running implementation holds none of our descriptors: not even a socket, a pipe and a
// file that we opened without close-on-exec.
TEST_F(WGLinkTest, ImplementationGetsNoneOfOurDescriptors) {
    // Opened without close-on-exec, so only the start path itself can keep them out of the child.
    int fds[4] = {socket(AF_INET, SOCK_STREAM, 0), -1, -1, open("/proc/self/exe", O_RDONLY)};
    ASSERT_EQ(pipe(&fds[1]), 0);
    std::set<std::pair<dev_t, ino_t>> ours;
    for (int fd : fds) {
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // A zero result means FD_CLOEXEC is clear. Without this, the check could pass merely
        // because exec closed the descriptors.
        ASSERT_EQ(fcntl(fd, F_GETFD), 0) << "inheritable";
        ours.insert(objectOf(st));
    }
    setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
    ASSERT_FALSE(AddWireGuardLink("wgl3"));

    pid_t child = 0;
    // Finds the child among the processes whose /proc/<pid>/stat names this process as parent and
    // wireguard-go as the command. Entries that are not processes fail to parse and are skipped.
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(proc.path() / "stat");
        std::string pid, comm, state;
        pid_t ppid = 0;
        if (stat >> pid >> comm >> state >> ppid && ppid == getpid() && comm == "(wireguard-go)")
            child = std::stoi(pid);
    }
    ASSERT_NE(child, 0);
    size_t seen = 0;
    const auto fdDir = "/proc/" + std::to_string(child) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
        struct stat st;
        if (stat(entry.path().c_str(), &st) != 0) continue;  // closed meanwhile
        ++seen;
        // stat follows each fd link to its object, so a shared pipe, socket or file would show the
        // same device and inode as one of ours.
        EXPECT_FALSE(ours.contains(objectOf(st)))
            << entry.path() << " -> " << std::filesystem::read_symlink(entry.path());
    }
    EXPECT_GT(seen, 3u) << "its standard streams and what it opened itself";

    auto linkFound = LinkByName("wgl3");
    ASSERT_TRUE(linkFound) << linkFound.error().message();
    Link& link = *linkFound;
    // Deleting the link also ends and reaps the child, so no process outlives the test.
    ASSERT_FALSE(DeleteLink(link));
    for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace vantra::net
