// The iptables command in a namespace of the test's own, on chains the test creates.
#include "net/firewall.h"

#include <cstdlib>
#include <string>

#include "net/testing/netns.h"
#include "orso/process.h"

namespace vantra::net {
namespace {

using testing::NetnsTest;

// Each test starts with the two user chains created, so that a jump to zone_vpn_input and appends
// to zone_vpn_src_ACCEPT have a target; zone_vpn_dest_ACCEPT and zone_vpn_forward are left
// uncreated, and MissingChainIsAnError relies on that.
class FirewallTest : public NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        Run({"iptables", "-w", "-t", "filter", "-N", "zone_vpn_input"});
        Run({"iptables", "-w", "-t", "filter", "-N", "zone_vpn_src_ACCEPT"});
        auto made = Iptables::New();
        ASSERT_TRUE(made) << made.error().message();
        ipt = *made;
    }
    // How many rules the chain lists that mention the interface.
    static int countRules(const std::string& table, const std::string& chain,
                          const std::string& ifname) {
        // -S prints each rule as command-line words, so an interface name stands between spaces;
        // matching " wg0 " keeps wg0 from counting wg01, and ++pos moves past each match to find
        // the next.
        const std::string out = output({"iptables", "-w", "-t", table, "-S", chain});
        int n = 0;
        for (size_t pos = 0; (pos = out.find(" " + ifname + " ", pos)) != std::string::npos; ++pos)
            ++n;
        return n;
    }
    Iptables ipt;
};

TEST_F(FirewallTest, CheckAppendDelete) {
    const std::vector<std::string> jump{"-i", "wg0", "-j", "zone_vpn_input"};
    const std::vector<std::string> accept{"-i",        "wg0",           "-m", "conntrack",
                                          "--ctstate", "NEW,UNTRACKED", "-j", "ACCEPT"};
    struct Case {
        const char* chain;
        const std::vector<std::string>& rule;
    };
    // Two shapes go through the same cycle: a jump from INPUT, and a rule with a match module
    // inside a user chain.
    for (const Case& c : {Case{"INPUT", jump}, Case{"zone_vpn_src_ACCEPT", accept}}) {
        auto exists = ipt.Exists("filter", c.chain, c.rule);
        ASSERT_TRUE(exists) << exists.error().message();
        EXPECT_FALSE(*exists) << c.chain;
        ASSERT_FALSE(ipt.Append("filter", c.chain, c.rule));
        exists = ipt.Exists("filter", c.chain, c.rule);
        ASSERT_TRUE(exists) << exists.error().message();
        EXPECT_TRUE(*exists) << c.chain;
        // A second append is not refused: -A adds a duplicate, so the chain now holds two copies,
        // as the count shows.
        ASSERT_FALSE(ipt.Append("filter", c.chain, c.rule));
        EXPECT_EQ(countRules("filter", c.chain, "wg0"), 2);
        ASSERT_FALSE(ipt.Delete("filter", c.chain, c.rule));  // one copy per delete
        EXPECT_EQ(countRules("filter", c.chain, "wg0"), 1);
        ASSERT_FALSE(ipt.Delete("filter", c.chain, c.rule));
        exists = ipt.Exists("filter", c.chain, c.rule);
        ASSERT_TRUE(exists) << exists.error().message();
        EXPECT_FALSE(*exists);
        // With no copy left, iptables exits 1, which Delete reports as an error, whereas Exists
        // reads 1 as false.
        orso::Error absent = ipt.Delete("filter", c.chain, c.rule);
        EXPECT_NE(absent.message().find("exit status 1: "), std::string::npos) << absent.message();
    }
    // Other interfaces' rules are not touched by a delete.
    ASSERT_FALSE(ipt.Append("filter", "INPUT", {"-i", "wg1", "-j", "zone_vpn_input"}));
    // The delete below removes only the wg0 rule even though wg1's rule jumps to the same chain,
    // because -D matches the whole rule.
    ASSERT_FALSE(ipt.Append("filter", "INPUT", jump));
    ASSERT_FALSE(ipt.Delete("filter", "INPUT", jump));
    EXPECT_EQ(countRules("filter", "INPUT", "wg1"), 1);
}

TEST_F(FirewallTest, MissingChainIsAnError) {
    // A jump to a chain that does not exist: status 2.
    orso::Error err =
        ipt.Exists("filter", "INPUT", {"-i", "wg0", "-j", "zone_vpn_forward"}).error();
    ASSERT_TRUE(err);
    EXPECT_TRUE(
        err.message().starts_with("running [iptables -w -t filter -C INPUT -i wg0 -j "
                                  "zone_vpn_forward]: exit status 2: "))
        << err.message();
    EXPECT_NE(err.message().find("Chain 'zone_vpn_forward' does not exist"), std::string::npos);
    // A check in a chain that does not exist reads as absent (status 1); the append then fails.
    const std::vector<std::string> rule{"-o", "wg0", "-j", "ACCEPT"};
    // A check in a missing chain reads as absent (exit 1), the same as a missing rule; only the
    // following Append fails.
    auto exists = ipt.Exists("filter", "zone_vpn_dest_ACCEPT", rule);
    ASSERT_TRUE(exists) << exists.error().message();
    EXPECT_FALSE(*exists);
    EXPECT_TRUE(ipt.Append("filter", "zone_vpn_dest_ACCEPT", rule));
    // In the nat table too, a jump to a chain that does not exist is refused.
    err = ipt.Append("nat", "PREROUTING", {"-i", "wg0", "-j", "zone_vpn_prerouting"});
    EXPECT_TRUE(err) << "a jump to a chain that does not exist";
    // Words stay words: nothing is split or interpreted by a shell.
    err = ipt.Append("filter", "INPUT", {"-i", "wg0; true", "-j", "ACCEPT"});
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(countRules("filter", "INPUT", "wg0; true"), 1);
}

// PATH is set to a directory that does not exist so that spawning fails with ENOENT, and New
// reports it as an exec error; PATH is restored right after the call, before the checks.
TEST_F(FirewallTest, CommandThatCannotRun) {
    std::string path = std::getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    const orso::Error err = Iptables::New().error();
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(err.message(), "exec: \"iptables\": no such file or directory");
    EXPECT_TRUE(err.is_errno(ENOENT));
}

}  // namespace
}  // namespace vantra::net
