/*
 * Builds the stored policy plan for one interface: a routing table ID and a firewall mark that no
 * other interface's plan holds, the rule priority derived from that table, and the interface's
 * deduplicated peer routes. AllocateWithinRange does the slot search for both values, and
 * BuildPolicyPlan feeds it the planner's preferred value, base and space for each.
 */
#include "net/policy_plan_builder.h"

#include "net/policy_plan.h"
#include "net/routes.h"
#include "orso/format.h"
#include "orso/log.h"

namespace vantra::net {

// Searches the range [base, base+space) circularly, starting at preferred, and returns the first
// value not in used. Example: preferred 108, base 100, space 10, used {108, 109}: i=0 gives 108
// (used), i=1 gives 109 (used), i=2 gives 100+(10%10)=100, which is returned. The sum is done in
// int64_t, so preferred+i cannot overflow.
orso::Error AllocateWithinRange(int32_t preferred, int32_t base, int32_t space,
                                const std::set<int32_t>& used, int32_t& out) {
    // A zero or negative space becomes one slot: the only candidate is then base itself, since any
    // value modulo 1 is 0.
    if (space <= 0) space = 1;
    for (int64_t i = 0; i < space; ++i) {
        // C++'s remainder takes the sign of the dividend, as wanted.
        const auto candidate = static_cast<int32_t>(
            base + (static_cast<int64_t>(preferred) + i - base) % static_cast<int64_t>(space));
        if (!used.contains(candidate)) {
            out = candidate;
            return {};
        }
    }
    return orso::errorf("no free slot in range base=%d space=%d", base, space);
}

orso::Error BuildPolicyPlan(const std::string& ifname, const specs::InterfaceSpec& spec,
                            const std::map<std::string, store::PolicyPlan>& plans,
                            store::PolicyPlan& out) {
    const RoutingPolicyPlanner planner = NewRoutingPolicyPlanner(underlayPolicyConfig());
    std::set<int32_t> tables, marks;
    for (const auto& [name, plan] : plans) {
        // The interface's own current plan is left out of the used sets, so that rebuilding it can
        // keep its table and mark.
        if (name == ifname) continue;
        tables.insert(plan.TableID);
        marks.insert(plan.FWMark);
    }
    int32_t table = 0, mark = 0;
    if (orso::Error err =
            AllocateWithinRange(planner.TableIDForSource(spec.SourceInterface), planner.TableBase(),
                                planner.TableSpace(), tables, table))
        return orso::errorf("allocate table: %w", err);
    if (orso::Error err = AllocateWithinRange(planner.MarkForInterface(spec.Name),
                                              planner.MarkBase(), planner.MarkSpace(), marks, mark))
        return orso::errorf("allocate fwmark: %w", err);
    // The priority comes from the table actually allocated, not from the preferred one.
    const int32_t priority = planner.RulePriority(table);
    orso::logging::Debugf("policy plan: if=%s src_if=%s table=%d mark=%#x priority=%d", ifname,
                          spec.SourceInterface, table, mark, priority);
    out = store::PolicyPlan{
        .Interface = ifname,
        .SourceInterface = spec.SourceInterface,
        .TableID = table,
        .FWMark = mark,
        .RulePriority = priority,
        .PeerRoutes = collectPeerRoutes(spec),
    };
    return {};
}

}  // namespace vantra::net
