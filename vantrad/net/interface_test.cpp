// The link and address steps in the test's own namespaces, on this kernel's WireGuard or, where
// it has none, on the supervised wireguard-go.
#include "net/interface.h"

#include <net/if.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "net/testing/monitor.h"
#include "addr.h"
#include "net/link.h"
#include "net/testing/netns.h"

namespace vantra::net {
namespace {

// Each case runs in fresh namespaces from NetnsTest, and always ends by deleting wgi0, which is no
// error when it is missing.
class InterfaceTest : public testing::NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // Lets AddWireGuardLink fall back to wireguard-go when this kernel refuses the WireGuard
        // kind.
        setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
    }
    void TearDown() override { EXPECT_FALSE(deleteLink("wgi0")); }

    // The link's addresses as sorted prefix texts, without the fe80:: link-local ones the kernel
    // adds on its own, so that lists compare exactly.
    static std::vector<std::string> addrTexts(const std::string& name) {
        auto link = LinkByName(name);
        EXPECT_TRUE(link) << link.error().message();
        if (!link) return {};
        auto addrs = AddrList(link->index);
        EXPECT_TRUE(addrs) << addrs.error().message();
        if (!addrs) return {};
        std::vector<std::string> texts;
        for (const Addr& a : *addrs) {
            if (!a.prefix.String().starts_with("fe80::")) texts.push_back(a.prefix.String());
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    }
};

TEST_F(InterfaceTest, LinkCreatedOnceSetUpAndDeleted) {
    ASSERT_FALSE(ensureWGLink("wgi0"));
    auto linkFound = LinkByName("wgi0");
    ASSERT_TRUE(linkFound) << linkFound.error().message();
    Link& link = *linkFound;
    // A new link starts down; only linkUp raises it.
    EXPECT_FALSE(link.flags & IFF_UP);

    testing::NetlinkMonitor monitor;
    ASSERT_FALSE(ensureWGLink("wgi0"));
    // The monitor sees any netlink change, so an empty drain shows the second call neither added
    // nor replaced the link.
    EXPECT_TRUE(monitor.Drain().empty()) << "the existing link was left alone";
    auto sameFound = LinkByName("wgi0");
    ASSERT_TRUE(sameFound) << sameFound.error().message();
    Link& same = *sameFound;
    EXPECT_EQ(same.index, link.index);

    ASSERT_FALSE(linkUp("wgi0"));
    auto upFound = LinkByName("wgi0");
    ASSERT_TRUE(upFound) << upFound.error().message();
    EXPECT_TRUE(upFound->flags & IFF_UP);

    ASSERT_FALSE(deleteLink("wgi0"));
    EXPECT_TRUE(LinkByName("wgi0").error().is_errno(ENODEV));
    // ECHILD from waitpid shows that no child of this process is left, so DeleteLink also reaped a
    // userspace implementation.
    EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD)
        << "a userspace implementation ended with its link";
    EXPECT_FALSE(deleteLink("wgi0")) << "a missing link is no error";
}

// A link of another kind under the name is reused, not replaced.
TEST_F(InterfaceTest, ExistingLinkOfAnyKindIsReused) {
    Run({"ip", "link", "add", "wgi0", "type", "veth", "peer", "name", "wgi1"});
    ASSERT_FALSE(ensureWGLink("wgi0"));
    auto linkFound = LinkByName("wgi0");
    ASSERT_TRUE(linkFound) << linkFound.error().message();
    Link& link = *linkFound;
    EXPECT_EQ(link.kind, "veth");
}

TEST_F(InterfaceTest, MissingLinkFailsUnchanged) {
    orso::Error up = linkUp("wgi0");
    EXPECT_TRUE(up.is_errno(ENODEV));
    // The lookup's own error comes back, unwrapped by any step prefix.
    EXPECT_EQ(up.message(), "no such device");
    orso::Error addrs = assignAddrs("wgi0", {"10.0.0.1/24"});
    EXPECT_TRUE(addrs.is_errno(ENODEV));
    EXPECT_EQ(addrs.message(), "no such device");
    // The empty list returns before any lookup, so it succeeds even without the link.
    EXPECT_FALSE(assignAddrs("wgi0", {})) << "an empty list needs no link";
}

TEST_F(InterfaceTest, AddressesAssignedOnceAndOthersKept) {
    Run({"ip", "link", "add", "wgi0", "type", "veth", "peer", "name", "wgi1"});
    Run({"ip", "address", "add", "192.0.2.9/24", "dev", "wgi0"});
    ASSERT_FALSE(assignAddrs("wgi0", {"10.0.0.1/24", "10.0.1.1/31", "2001:db8::7/48"}));
    EXPECT_EQ(addrTexts("wgi0"), (std::vector<std::string>{"10.0.0.1/24", "10.0.1.1/31",
                                                           "192.0.2.9/24", "2001:db8::7/48"}));
    auto linkFound = LinkByName("wgi0");
    ASSERT_TRUE(linkFound) << linkFound.error().message();
    Link& link = *linkFound;
    auto addrsFound = AddrList(link.index);
    ASSERT_TRUE(addrsFound) << addrsFound.error().message();
    std::vector<Addr>& addrs = *addrsFound;
    for (const Addr& a : addrs) {
        if (a.prefix.String() == "10.0.0.1/24") {
            EXPECT_EQ(a.broadcast->String(), "10.0.0.255");
        }
        if (a.prefix.String() == "10.0.1.1/31") {
            EXPECT_FALSE(a.broadcast);
        }
    }

    testing::NetlinkMonitor monitor;
    ASSERT_FALSE(assignAddrs("wgi0", {"10.0.0.1/24", "2001:db8::7/48"}));
    EXPECT_TRUE(monitor.Drain().empty()) << "nothing added, nothing removed";
    // Still four addresses: the repeated entries were skipped before any add.
    EXPECT_EQ(addrTexts("wgi0").size(), 4u);
}

TEST_F(InterfaceTest, AddressErrorsStopInOrder) {
    Run({"ip", "link", "add", "wgi0", "type", "veth", "peer", "name", "wgi1"});
    struct Case {
        std::vector<std::string> addresses;
        std::string message;
    } cases[] = {
        {{"10.0.0.1/24", "10.0.0.x/24", "10.0.2.1/24"},
         "bad address \"10.0.0.x/24\": invalid CIDR address: 10.0.0.x/24"},
        {{"10.0.3.1"}, "bad address \"10.0.3.1\": invalid CIDR address: 10.0.3.1"},
    };
    for (const Case& c : cases) {
        orso::Error err = assignAddrs("wgi0", c.addresses);
        EXPECT_EQ(err.message(), c.message);
    }
    EXPECT_EQ(addrTexts("wgi0"), (std::vector<std::string>{"10.0.0.1/24"}))
        << "entries before the bad one stay, those after it are not added";
}

}  // namespace
}  // namespace vantra::net
