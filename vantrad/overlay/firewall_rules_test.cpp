// The vpn zone hooks of an overlay interface, with the real iptables in a namespace of the
// test's own. The command is run through a wrapper that logs each call, to count them.
#include "overlay/firewall_rules.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/testing/netns.h"
#include "orso/process.h"
#include "net/testing/zone_chains.h"

namespace vantra::overlay {
namespace {

// Puts a logging iptables wrapper first in PATH for each test and reads its log, so tests can
// count the calls the code makes.
class WGFirewallTest : public net::testing::NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        char tmpl[] = "/tmp/wgfw.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        // Locates the real iptables before PATH changes, so the wrapper can exec it; the trailing
        // newline from the shell is stripped.
        std::string real = output({"sh", "-c", "command -v iptables"});
        while (!real.empty() && real.back() == '\n') real.pop_back();
        ASSERT_FALSE(real.empty());
        // The wrapper appends its arguments to the log and then runs the real command with them
        // unchanged.
        std::ofstream(dir + "/iptables")
            << "#!/bin/sh\necho \"$*\" >> " << dir << "/log\nexec " << real << " \"$@\"\n";
        ASSERT_EQ(chmod((dir + "/iptables").c_str(), 0755), 0);
        // The original PATH is kept so that TearDown can restore it, including after
        // NoIptablesCommand points it at a directory that does not exist.
        path = std::getenv("PATH");
        setenv("PATH", (dir + ":" + path).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", path.c_str(), 1);
        std::filesystem::remove_all(dir);
    }
    void CreateChains(const std::string& except = "") {
        // Creates the zone chains that the rules need, leaving out the one named by except so a
        // test can make a chain missing.
        for (const auto& [table, chain] : net::testing::kZoneChains)
            if (except != chain) Run({"iptables", "-w", "-t", table, "-N", chain});
        calls();  // start counting afresh
    }
    // The logged checks, appends and deletes since the last time.
    std::vector<std::string> calls() {
        // Keeps only the log lines with -C, -A or -D, dropping the wrapper's other calls such as
        // -N, -S and -X.
        std::ifstream in(dir + "/log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            for (const char* op : {" -C ", " -A ", " -D "})
                if (line.find(op) != std::string::npos) out.push_back(line);
        // Removing the log resets the count, so the next read sees only later calls.
        unlink((dir + "/log").c_str());
        return out;
    }
    // The -S lines of every table that mention the interface, in table and chain order.
    static std::vector<std::string> rulesOf(const std::string& ifname) {
        std::vector<std::string> out;
        for (const char* table : {"raw", "nat", "filter"}) {
            std::istringstream in(output({"iptables", "-w", "-t", table, "-S"}));
            for (std::string line; std::getline(in, line);)
                if (line.find(" " + ifname + " ") != std::string::npos)
                    out.push_back(std::string(table) + " " + line);
        }
        return out;
    }

    std::string dir, path;
};

TEST_F(WGFirewallTest, EightRulesOnceThenChecksOnly) {
    CreateChains();
    // On the first run each of the eight rules is checked once and appended once, in list order.
    ASSERT_FALSE(ensureWGFirewall("wg0"));
    const std::vector<std::string> appends{
        "-w -t raw -A PREROUTING -i wg0 -j zone_vpn_helper",
        "-w -t nat -A PREROUTING -i wg0 -j zone_vpn_prerouting",
        "-w -t nat -A POSTROUTING -o wg0 -j zone_vpn_postrouting",
        "-w -t filter -A INPUT -i wg0 -j zone_vpn_input",
        "-w -t filter -A FORWARD -i wg0 -j zone_vpn_forward",
        "-w -t filter -A OUTPUT -o wg0 -j zone_vpn_output",
        "-w -t filter -A zone_vpn_dest_ACCEPT -o wg0 -j ACCEPT",
        "-w -t filter -A zone_vpn_src_ACCEPT -i wg0 -m conntrack --ctstate NEW,UNTRACKED -j ACCEPT",
    };
    std::vector<std::string> got, checks;
    for (const std::string& c : calls())
        (c.find(" -A ") != std::string::npos ? got : checks).push_back(c);
    EXPECT_EQ(got, appends);
    EXPECT_EQ(checks.size(), 8u);
    EXPECT_EQ(rulesOf("wg0").size(), 8u);
    const std::vector<std::string> first = rulesOf("wg0");

    // On the second run every rule is present, so the calls are eight checks and no appends.
    ASSERT_FALSE(ensureWGFirewall("wg0"));
    std::vector<std::string> second = calls();
    EXPECT_EQ(second.size(), 8u);
    for (const std::string& c : second) EXPECT_NE(c.find(" -C "), std::string::npos) << c;
    EXPECT_EQ(rulesOf("wg0"), first);

    // Rules for wg1 are added so the test can show that cleaning up wg0 leaves another interface's
    // rules alone.
    ASSERT_FALSE(ensureWGFirewall("wg1"));
    ASSERT_FALSE(cleanupWGFirewall("wg0"));
    EXPECT_TRUE(rulesOf("wg0").empty());
    EXPECT_EQ(rulesOf("wg1").size(), 8u) << "another interface's rules stay";
    // Cleaning up an interface twice, or one that never had rules, returns no error.
    ASSERT_FALSE(cleanupWGFirewall("wg0")) << "nothing left to delete is no error";
    ASSERT_FALSE(cleanupWGFirewall("wg9"));
    EXPECT_EQ(rulesOf("wg1").size(), 8u);
}

TEST_F(WGFirewallTest, VerifyOnlyChecks) {
    // Without the zone chains even the checks fail, and a failed check reads as false.
    EXPECT_FALSE(VerifyFirewall("wg0")) << "no zone chains: the checks fail";
    CreateChains();
    // With the chains in place but no rules added, the check still gives false.
    EXPECT_FALSE(VerifyFirewall("wg0"));
    ASSERT_FALSE(ensureWGFirewall("wg0"));
    // Removes the last rule in the list directly, so all eight checks run before verify finds it
    // missing.
    Run({"iptables", "-w", "-t", "filter", "-D", "zone_vpn_src_ACCEPT", "-i", "wg0", "-m",
         "conntrack", "--ctstate", "NEW,UNTRACKED", "-j", "ACCEPT"});
    calls();  // start counting afresh
    // Verify only checks and adds nothing back, so the count stays at seven.
    EXPECT_FALSE(VerifyFirewall("wg0"));
    EXPECT_EQ(rulesOf("wg0").size(), 7u);
    const std::vector<std::string> checks = calls();
    EXPECT_EQ(checks.size(), 8u);
    for (const std::string& c : checks) EXPECT_NE(c.find(" -C "), std::string::npos) << c;
    ASSERT_FALSE(ensureWGFirewall("wg0"));
    EXPECT_TRUE(VerifyFirewall("wg0"));
}

TEST_F(WGFirewallTest, MissingZoneChainStopsAtItsRule) {
    // Each case leaves out one zone chain and gives the expected error prefix and the number of
    // rules appended before the stop.
    struct Case {
        const char* missing;
        const char* error;  // the start of the error text
        size_t kept;        // rules in place afterwards
    };
    // zone_vpn_input serves the fourth rule, so three rules are kept; zone_vpn_dest_ACCEPT serves
    // the seventh, so six are kept.
    const Case cases[] = {
        // A jump to a missing chain already fails the check.
        {"zone_vpn_input",
         "check rule filter/INPUT: running [iptables -w -t filter -C INPUT -i "
         "wg0 -j zone_vpn_input]: exit status 2: ",
         3},
        // A check inside a missing chain reads as absent; the append fails.
        {"zone_vpn_dest_ACCEPT",
         "add rule filter/zone_vpn_dest_ACCEPT [-o wg0 -j ACCEPT]: running [iptables -w -t filter "
         "-A zone_vpn_dest_ACCEPT -o wg0 -j ACCEPT]: exit status ",
         6},
    };
    for (const Case& c : cases) {
        CreateChains(c.missing);
        orso::Error err = ensureWGFirewall("wg0");
        EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
        EXPECT_EQ(rulesOf("wg0").size(), c.kept) << c.missing;
        // Cleanup removes the rules that were appended before the failure, so the next case starts
        // with none.
        EXPECT_FALSE(cleanupWGFirewall("wg0"));
        EXPECT_TRUE(rulesOf("wg0").empty());
        // The created chains are deleted only after their rules are gone, so the next case can
        // recreate all chains but its own missing one.
        for (const auto& [table, chain] : net::testing::kZoneChains)
            if (std::string(c.missing) != chain) Run({"iptables", "-w", "-t", table, "-X", chain});
    }
}

TEST_F(WGFirewallTest, NoIptablesCommand) {
    // With no iptables on PATH, Iptables::New fails, and both functions return that failure
    // wrapped under "iptables: ".
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(ensureWGFirewall("wg0").message(),
              "iptables: exec: \"iptables\": no such file or directory");
    EXPECT_EQ(cleanupWGFirewall("wg0").message(),
              "iptables: exec: \"iptables\": no such file or directory");
}

}  // namespace
}  // namespace vantra::overlay
