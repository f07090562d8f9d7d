// Installing and removing a plan's policy routing.
#include "overlay/policy_plan.h"
#include "net/policy_routes.h"
#include "net/policy_rules.h"
#include "orso/format.h"

namespace vantra::overlay {

// Installs the table's default route first, then the mark rule. If the route fails, no rule is
// left pointing at the table.
orso::Result<policyContext> RoutingPolicyPlanner::Prepare(
    const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
    const std::optional<PlanOverride>& override) const {
    policyContext out;
    // No source interface: an empty context and no kernel change.
    if (spec.SourceInterface.empty()) return out;
    const numbers n = resolve(spec, override);
    if (orso::Error err = net::ensureDefaultRouteInTable(bus, spec.SourceInterface, n.table))
        return orso::errorf("policy route: %w", err);
    if (orso::Error err = net::ensureFwMarkRule(n.mark, n.table, n.priority, config_.MarkMask))
        return orso::errorf("policy rule: %w", err);
    // The mark is set only after both steps succeed.
    out.fwMark = n.mark;
    return out;
}

// Undoes Prepare in reverse order, rule first. It derives the numbers the same way, so it needs
// the same override Prepare used. Nothing is reported.
void RoutingPolicyPlanner::Cleanup(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                                   const std::optional<PlanOverride>& override) const {
    if (spec.SourceInterface.empty()) return;
    const numbers n = resolve(spec, override);
    net::removeFwMarkRule(n.mark, n.table, n.priority, config_.MarkMask);
    net::removeDefaultRouteInTable(bus, spec.SourceInterface, n.table);
}

// A null plan means no override, so the hashed numbers are used.
orso::Result<policyContext> preparePolicyRouting(const ubus_bridge::Caller& bus,
                                                 const specs::InterfaceSpec& spec,
                                                 const store::PolicyPlan* plan) {
    return underlayPlanner().Prepare(bus, spec, convertPlan(plan));
}

// Only confirms the source interface currently has a default route. The table and rule are not
// examined here.
orso::Error checkPolicyRouting(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec) {
    if (spec.SourceInterface.empty()) return {};
    auto route = net::sourceDefaultRoute(bus, spec.SourceInterface);
    if (!route) return orso::errorf("policy route: %w", route.error());
    return {};
}

void cleanupPolicyRouting(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                          const store::PolicyPlan* plan) {
    underlayPlanner().Cleanup(bus, spec, convertPlan(plan));
}

}  // namespace vantra::overlay
