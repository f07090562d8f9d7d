// Installing and removing a plan's policy routing.
#include "overlay/policy_plan.h"
#include "net/policy_routes.h"
#include "net/policy_rules.h"
#include "orso/format.h"

namespace vantra::net {

orso::Error RoutingPolicyPlanner::Prepare(const ubus_bridge::Caller& bus,
                                          const specs::InterfaceSpec& spec,
                                          const std::optional<PlanOverride>& override,
                                          policyContext& out) const {
    out = {};
    if (spec.SourceInterface.empty()) return {};
    const numbers n = resolve(spec, override);
    if (orso::Error err = ensureDefaultRouteInTable(bus, spec.SourceInterface, n.table))
        return orso::errorf("policy route: %w", err);
    if (orso::Error err = ensureFwMarkRule(n.mark, n.table, n.priority, config_.MarkMask))
        return orso::errorf("policy rule: %w", err);
    out.fwMark = n.mark;
    return {};
}

void RoutingPolicyPlanner::Cleanup(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                                   const std::optional<PlanOverride>& override) const {
    if (spec.SourceInterface.empty()) return;
    const numbers n = resolve(spec, override);
    removeFwMarkRule(n.mark, n.table, n.priority, config_.MarkMask);
    removeDefaultRouteInTable(bus, spec.SourceInterface, n.table);
}

orso::Error preparePolicyRouting(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                                 const store::PolicyPlan* plan, policyContext& out) {
    return underlayPlanner().Prepare(bus, spec, convertPlan(plan), out);
}

orso::Error checkPolicyRouting(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec) {
    if (spec.SourceInterface.empty()) return {};
    Route route;
    std::string device;
    if (orso::Error err = sourceDefaultRoute(bus, spec.SourceInterface, route, device))
        return orso::errorf("policy route: %w", err);
    return {};
}

void cleanupPolicyRouting(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                          const store::PolicyPlan* plan) {
    underlayPlanner().Cleanup(bus, spec, convertPlan(plan));
}

}  // namespace vantra::net
