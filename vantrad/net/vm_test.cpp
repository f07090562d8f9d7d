// Runs inside the VM only (run-vm-test): the kernel's own WireGuard, reached through rtnetlink
// and the generic netlink family. The device round trips of wgctl_test.cpp run there as well.
#include <net/if.h>
#include <sys/mount.h>

#include <fstream>

#include "net/link.h"
#include "net/wgctl.h"
#include "wgctl_genl.h"
#include "net/wglink.h"
#include "net/testing/netns.h"

namespace vantra::net {
namespace {

class KernelWGTest : public testing::NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // sysfs shows the links of the namespace it was mounted in.
        ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

TEST_F(KernelWGTest, LinkAndDeviceAreTheKernels) {
    unsetenv("VANTRA_WG_USERSPACE");
    ASSERT_FALSE(AddWireGuardLink("wgk0"));
    auto linkFound = LinkByName("wgk0");
    ASSERT_TRUE(linkFound) << linkFound.error().message();
    Link& link = *linkFound;
    EXPECT_EQ(link.kind, "wireguard");
    EXPECT_EQ(readFile("/sys/class/net/wgk0/tx_queue_len"), "0");
    EXPECT_TRUE(AddWireGuardLink("wgk0").is_errno(EEXIST));

    auto genl = OpenGenlClient();
    ASSERT_TRUE(genl) << genl.error().message();
    auto chosen = OpenWGClient();
    ASSERT_TRUE(chosen) << chosen.error().message();
    auto dev = (*chosen)->GetDevice("wgk0");
    ASSERT_TRUE(dev) << dev.error().message();
    EXPECT_EQ(dev->name, "wgk0");
    EXPECT_EQ(dev->listen_port, 0);
    EXPECT_TRUE(dev->peers.empty());
    EXPECT_TRUE((*chosen)->GetDevice("wgnone0").error().is_errno(ENODEV));
    EXPECT_TRUE((*chosen)->GetDevice("lo").error().is_errno(EOPNOTSUPP));  // only the kernel knows lo

    ASSERT_FALSE(LinkSetUp(link));
    auto upFound = LinkByName("wgk0");
    ASSERT_TRUE(upFound) << upFound.error().message();
    EXPECT_TRUE(upFound->flags & IFF_UP);
    ASSERT_FALSE(DeleteLink(*upFound));
    EXPECT_TRUE(LinkByName("wgk0").error().is_errno(ENODEV));
}

}  // namespace
}  // namespace vantra::net
