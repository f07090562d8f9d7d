/*
 * Picks the numbers of an interface's stored policy plan so that they do not collide with other
 * interfaces' plans. BuildPolicyPlan starts from the planner's hashed table and mark.
 * AllocateWithinRange then walks forward from each one, wrapping inside its range, to the first
 * value no other plan holds. The rule priority follows the chosen table, and the peer routes are
 * the spec's distinct allowed-IP texts. If either range is full, the build fails with the
 * allocator's error.
 */
#include "overlay/policy_plan_builder.h"

#include "overlay/policy_plan.h"
#include "net/peer_routes.h"
#include "orso/format.h"
#include "orso/log.h"

namespace vantra::overlay {

// Tries preferred, preferred+1, and so on, space times in all, each reduced into [base,
// base+space) when preferred is not below base. Example: preferred 199 in base 101 space 100, with
// 199, 200 and 101 taken, lands on 102. It fails only when every tried value is in used.
orso::Result<int32_t> AllocateWithinRange(int32_t preferred, int32_t base, int32_t space,
                                          const std::set<int32_t>& used) {
    // A non-positive space leaves one slot, which is always base. That is why the error text then
    // reports space=1.
    if (space <= 0) space = 1;
    // The arithmetic is done in 64 bits so preferred + i cannot overflow int32 near its top.
    for (int64_t i = 0; i < space; ++i) {
        // C++'s remainder takes the sign of the dividend, as wanted.
        const auto candidate = static_cast<int32_t>(
            base + (static_cast<int64_t>(preferred) + i - base) % static_cast<int64_t>(space));
        if (!used.contains(candidate)) return candidate;
    }
    return orso::errorf("no free slot in range base=%d space=%d", base, space);
}

orso::Result<store::PolicyPlan> BuildPolicyPlan(
    const std::string& ifname, const specs::InterfaceSpec& spec,
    const std::map<std::string, store::PolicyPlan>& plans) {
    const RoutingPolicyPlanner planner = NewRoutingPolicyPlanner(underlayPolicyConfig());
    std::set<int32_t> tables, marks;
    // The interface's own earlier plan is skipped by name, so planning it again yields the same
    // numbers rather than moving it.
    for (const auto& [name, plan] : plans) {
        if (name == ifname) continue;
        tables.insert(plan.TableID);
        marks.insert(plan.FWMark);
    }
    const auto table = AllocateWithinRange(planner.TableIDForSource(spec.SourceInterface),
                                           planner.TableBase(), planner.TableSpace(), tables);
    if (!table) return orso::errorf("allocate table: %w", table.error());
    const auto mark = AllocateWithinRange(planner.MarkForInterface(spec.Name), planner.MarkBase(),
                                          planner.MarkSpace(), marks);
    if (!mark) return orso::errorf("allocate fwmark: %w", mark.error());
    // Derived from the allocated table, not the preferred one: a table that wrapped to 101 gets
    // priority 50.
    const int32_t priority = planner.RulePriority(*table);
    orso::logging::Debugf("policy plan: if=%s src_if=%s table=%d mark=%#x priority=%d", ifname,
                          spec.SourceInterface, *table, *mark, priority);
    // SourceInterface may be empty. The plan is still built, with the table hashed from the empty
    // name.
    return store::PolicyPlan{
        .Interface = ifname,
        .SourceInterface = spec.SourceInterface,
        .TableID = *table,
        .FWMark = *mark,
        .RulePriority = priority,
        .PeerRoutes = net::collectPeerRoutes(spec),
    };
}

}  // namespace vantra::overlay
