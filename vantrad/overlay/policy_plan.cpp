/*
 * Derives an interface's underlay policy-routing numbers: a routing table from a hash of its
 * source interface's name, a firewall mark from a hash of its own name, and a rule priority from
 * the table. hashName is 32-bit FNV-1a. Each number is a base plus the hash modulo the configured
 * space, and a space of zero or less counts as one. resolve lets a stored plan's nonzero table,
 * mark or priority replace the derived value, and the priority is then derived from whichever
 * table was chosen. underlayPlanner builds a single shared planner from underlayPolicyConfig on
 * its first call.
 */
#include "overlay/policy_plan.h"

namespace vantra::overlay {

// Built once and shared. Preferred tables fall in 101..200. Preferred marks fall in 258..513,
// because MarkForInterface adds one above the remainder. The all-ones MarkMask makes a rule
// compare the whole mark.
const PolicyConfig& underlayPolicyConfig() {
    static const PolicyConfig config{
        .Name = "underlay",
        .MarkBase = 0x101,
        .MarkSpace = 256,
        .MarkMask = 0xFFFFFFFF,
        .TableBase = 101,
        .TableSpace = 100,
        .RulePriorityBase = 50,
    };
    return config;
}

// Each byte is read as unsigned, so bytes above 0x7F are not sign-extended. An empty text returns
// the starting value unchanged.
uint32_t hashName(std::string_view text) {
    uint32_t h = 0x811C9DC5;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x01000193;
    }
    return h;
}

namespace {

// Keeps the modulo in the callers below from ever dividing by zero or by a negative space.
uint32_t space(int32_t s) {
    return s <= 0 ? 1 : static_cast<uint32_t>(s);
}

}  // namespace

// Example: "wan" hashes to 0x2BE2E301, which is 37 modulo 100, so the table is 101 + 37 = 138.
int32_t RoutingPolicyPlanner::TableIDForSource(std::string_view source_if) const {
    return config_.TableBase +
           static_cast<int32_t>(hashName(source_if) % space(config_.TableSpace));
}

// A remainder of 0 gives 0x101 + 0 + 1 = 258, and the largest remainder gives 513, one past the
// MarkBase..MarkBase+255 range that AllocateWithinRange searches.
int32_t RoutingPolicyPlanner::MarkForInterface(std::string_view ifname) const {
    return config_.MarkBase + static_cast<int32_t>(hashName(ifname) % space(config_.MarkSpace)) + 1;
}

// A table below TableBase, such as a stored override, gets the base priority. Otherwise the
// priority grows with the table: 138 gives 50 + 37 = 87, and 200 gives 149.
int32_t RoutingPolicyPlanner::RulePriority(int32_t table) const {
    if (table < config_.TableBase) return config_.RulePriorityBase;
    return config_.RulePriorityBase + (table - config_.TableBase);
}

// A null plan gives no override, so resolve falls back to the hashed numbers.
std::optional<PlanOverride> convertPlan(const store::PolicyPlan* plan) {
    if (!plan) return std::nullopt;
    return PlanOverride{plan->TableID, plan->FWMark, plan->RulePriority};
}

// A zero field in the override counts as absent. The priority is derived from n.table after the
// override has been applied. So a stored table of 139 with priority 0 gets 50 + 38 = 88.
RoutingPolicyPlanner::numbers RoutingPolicyPlanner::resolve(
    const specs::InterfaceSpec& spec, const std::optional<PlanOverride>& override) const {
    numbers n{};
    n.table =
        override && override->TableID ? override->TableID : TableIDForSource(spec.SourceInterface);
    n.mark = override && override->FWMark ? override->FWMark : MarkForInterface(spec.Name);
    n.priority =
        override && override->RulePriority ? override->RulePriority : RulePriority(n.table);
    return n;
}

RoutingPolicyPlanner NewRoutingPolicyPlanner(PolicyConfig config) {
    return RoutingPolicyPlanner(std::move(config));
}

// Function-local static: it is built on the first call and every later call shares it.
const RoutingPolicyPlanner& underlayPlanner() {
    static const RoutingPolicyPlanner planner = NewRoutingPolicyPlanner(underlayPolicyConfig());
    return planner;
}

}  // namespace vantra::overlay
