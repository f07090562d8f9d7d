// Brings one overlay interface up, checks it or takes it away, in a router: the interface's
// record is read as JSON from stdin. "apply" runs every step in the data plane's order and then
// the health checks, printing their results as JSON; "cleanup" removes what apply made.
// The plan is the one computed for the record (no stored plans). Exit status 1 on a failed step.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "net/firewall_rules.h"
#include "net/interface_linux.h"
#include "net/policy_plan.h"
#include "net/policy_plan_builder.h"
#include "net/routes.h"
#include "net/verify.h"
#include "net/verify_policy.h"
#include "net/wireguard.h"
#include "orso/format.h"
#include "specs/json.h"

namespace vantra::net {
namespace {

orso::Error apply(const specs::InterfaceSpec& spec, const store::PolicyPlan& plan) {
    policyContext ctx;
    if (orso::Error err = preparePolicyRouting(spec, &plan, ctx)) {
        return orso::errorf("policy routing: %w", err);
    }
    if (orso::Error err = ensureWGLink(spec.Name)) return orso::errorf("ensureWGLink: %w", err);
    if (orso::Error err = linkUp(spec.Name)) return orso::errorf("linkUp: %w", err);
    if (orso::Error err = ensureWGFirewall(spec.Name)) return orso::errorf("firewall: %w", err);
    if (orso::Error err = assignAddrs(spec.Name, spec.Addresses)) {
        return orso::errorf("assignAddrs: %w", err);
    }
    std::optional<uint32_t> mark;
    if (ctx.fwMark) mark = static_cast<uint32_t>(*ctx.fwMark);
    if (orso::Error err = configureWG(spec, mark)) return orso::errorf("configureWG: %w", err);
    if (orso::Error err = addRoutesFromPeers(spec.Name, spec.Peers, spec.Metric)) {
        return orso::errorf("addRoutes: %w", err);
    }
    return {};
}

void cleanup(const specs::InterfaceSpec& spec, const store::PolicyPlan& plan) {
    cleanupWGFirewall(spec.Name);
    delRoutesFromPeers(spec.Name, spec.Peers);
    cleanupPolicyRouting(spec, &plan);
    deleteLink(spec.Name);
}

int run(const std::string& mode) {
    std::string text(std::istreambuf_iterator<char>(std::cin), {});
    specs::InterfaceSpec spec;
    if (orso::Error err = specs::Unmarshal(text, spec)) {
        std::cerr << err.message() << "\n";
        return 2;
    }
    store::PolicyPlan plan;
    if (orso::Error err = BuildPolicyPlan(spec.Name, spec, {}, plan)) {
        std::cerr << "plan: " << err.message() << "\n";
        return 1;
    }
    if (mode == "cleanup") {
        cleanup(spec, plan);
        return 0;
    }
    if (mode != "apply") {
        std::cerr << "usage: dataplane_probe apply|cleanup < interface.json\n";
        return 2;
    }
    if (orso::Error err = apply(spec, plan)) {
        std::cerr << err.message() << "\n";
        return 1;
    }
    PolicyStatus policy = VerifyPolicy(plan);
    std::cout << orso::format(
        "{\"wg\": %t, \"rule\": %t, \"table_default\": %t, \"peer_routes\": %t, \"table\": %d, "
        "\"mark\": %d}\n",
        VerifyWG(spec), policy.rule, policy.table_default, VerifyPeerRoutes(spec.Name, spec.Peers),
        plan.TableID, plan.FWMark);
    return 0;
}

}  // namespace
}  // namespace vantra::net

int main(int argc, char** argv) {
    return vantra::net::run(argc == 2 ? argv[1] : "");
}
