/*
 * Keeps the iptables hooks that tie one WireGuard interface to the vpn zone's chains. Every public
 * function walks the same list from wgFirewallRules in the same order through one net::Iptables
 * handle. Ensuring checks each rule and appends only the missing ones, cleaning deletes each one
 * and ignores failures, and verifying only checks.
 */
#include "overlay/firewall_rules.h"

#include <vector>

#include "net/firewall.h"
#include "orso/format.h"

namespace vantra::overlay {

namespace {

// One rule: its table, its chain and the match and target arguments that are given to iptables as
// they stand.
struct FirewallRule {
    const char* table;
    const char* chain;
    std::vector<std::string> args;
};

// The list order is the order of checks and appends. A missing zone chain therefore fails at its
// own rule, and the rules before it stay in place.
std::vector<FirewallRule> wgFirewallRules(const std::string& ifname) {
    return {
        {"raw", "PREROUTING", {"-i", ifname, "-j", "zone_vpn_helper"}},
        {"nat", "PREROUTING", {"-i", ifname, "-j", "zone_vpn_prerouting"}},
        {"nat", "POSTROUTING", {"-o", ifname, "-j", "zone_vpn_postrouting"}},
        {"filter", "INPUT", {"-i", ifname, "-j", "zone_vpn_input"}},
        {"filter", "FORWARD", {"-i", ifname, "-j", "zone_vpn_forward"}},
        {"filter", "OUTPUT", {"-o", ifname, "-j", "zone_vpn_output"}},
        {"filter", "zone_vpn_dest_ACCEPT", {"-o", ifname, "-j", "ACCEPT"}},
        {"filter",
         "zone_vpn_src_ACCEPT",
         {"-i", ifname, "-m", "conntrack", "--ctstate", "NEW,UNTRACKED", "-j", "ACCEPT"}},
    };
}

}  // namespace

orso::Error ensureWGFirewall(const std::string& ifname) {
    auto ipt = net::Iptables::New();
    if (!ipt) return orso::errorf("iptables: %w", ipt.error());
    for (const FirewallRule& r : wgFirewallRules(ifname)) {
        auto exists = ipt->Exists(r.table, r.chain, r.args);
        // A check that fails to run, such as a jump to a missing chain, is returned as an error
        // and is not read as an absent rule.
        if (!exists) return orso::errorf("check rule %s/%s: %w", r.table, r.chain, exists.error());
        // Rules already in place are skipped, so repeated calls add no duplicates.
        if (*exists) continue;
        if (orso::Error err = ipt->Append(r.table, r.chain, r.args))
            return orso::errorf("add rule %s/%s %v: %w", r.table, r.chain, r.args, err);
    }
    return {};
}

orso::Error cleanupWGFirewall(const std::string& ifname) {
    auto ipt = net::Iptables::New();
    if (!ipt) return orso::errorf("iptables: %w", ipt.error());
    // A rule that is not there is what the clean-up wants.
    for (const FirewallRule& r : wgFirewallRules(ifname)) static_cast<void>(ipt->Delete(r.table, r.chain, r.args));
    return {};
}

bool VerifyFirewall(const std::string& ifname) {
    auto ipt = net::Iptables::New();
    if (!ipt) return false;
    for (const FirewallRule& r : wgFirewallRules(ifname)) {
        auto exists = ipt->Exists(r.table, r.chain, r.args);
        // A check error and an absent rule both give false, and the first of either ends the walk.
        if (!exists || !*exists) return false;
    }
    return true;
}

}  // namespace vantra::overlay
