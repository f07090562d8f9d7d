// Brings one overlay interface up, checks it or takes it away, in a router: the interface's
// record is read as JSON from stdin. "apply" applies it and then runs the health checks, printing
// their results as JSON; "cleanup" removes what apply made.
// The plan is the one computed for the record (no stored plans). Exit status 1 on a failed step.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "overlay/apply.h"
#include "overlay/policy_plan_builder.h"
#include "overlay/verify.h"
#include "overlay/verify_policy.h"
#include "orso/format.h"
#include "specs/json.h"

namespace vantra::overlay {
namespace {

int run(const std::string& mode) {
    std::string text(std::istreambuf_iterator<char>(std::cin), {});
    const auto decoded = specs::Unmarshal<specs::InterfaceSpec>(text);
    if (!decoded) {
        std::cerr << decoded.error().message() << "\n";
        return 2;
    }
    const specs::InterfaceSpec& spec = *decoded;
    auto built = BuildPolicyPlan(spec.Name, spec, {});
    if (!built) {
        std::cerr << "plan: " << built.error().message() << "\n";
        return 1;
    }
    store::PolicyPlan& plan = *built;
    // The router's bridge, at its default socket.
    const ubus_bridge::BridgeClient bus = ubus_bridge::NewClient("");
    if (mode == "cleanup") {
        DestroyWithPlan(bus, spec, &plan);
        return 0;
    }
    if (mode != "apply") {
        std::cerr << "usage: dataplane_probe apply|cleanup < interface.json\n";
        return 2;
    }
    if (orso::Error err = ApplyWithPlan(bus, spec, &plan)) {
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
}  // namespace vantra::overlay

int main(int argc, char** argv) {
    return vantra::overlay::run(argc == 2 ? argv[1] : "");
}
