// Policy routing of an overlay interface's own encrypted traffic: a routing table holding the
// source interface's default route, a firewall mark the WireGuard device puts on its packets, and
// a rule sending marked packets to that table. The numbers come from fixed ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ubus_bridge/client.h"
#include "orso/result.h"
#include "specs/network_spec.h"
#include "store/records.h"

namespace vantra::overlay {

struct PolicyConfig {
    std::string Name;
    int32_t MarkBase = 0;
    int32_t MarkSpace = 0;
    uint32_t MarkMask = 0;
    int32_t TableBase = 0;
    int32_t TableSpace = 0;
    int32_t RulePriorityBase = 0;
};

// The daemon's one configuration.
const PolicyConfig& underlayPolicyConfig();

// 32-bit FNV-1a.
uint32_t hashName(std::string_view text);

// A stored plan's numbers; each replaces the computed one only when non-zero.
struct PlanOverride {
    int32_t TableID = 0;
    int32_t FWMark = 0;
    int32_t RulePriority = 0;
};
std::optional<PlanOverride> convertPlan(const store::PolicyPlan* plan);

struct policyContext {
    std::optional<int32_t> fwMark;  // absent: no source interface, nothing installed
};

class RoutingPolicyPlanner {
  public:
    explicit RoutingPolicyPlanner(PolicyConfig config) : config_(std::move(config)) {}

    int32_t MarkBase() const { return config_.MarkBase; }
    int32_t MarkSpace() const { return config_.MarkSpace; }
    int32_t TableBase() const { return config_.TableBase; }
    int32_t TableSpace() const { return config_.TableSpace; }

    int32_t TableIDForSource(std::string_view source_if) const;
    int32_t MarkForInterface(std::string_view ifname) const;
    int32_t RulePriority(int32_t table) const;

    // Installs the table's default routes and the fwmark rule; bus resolves the source interface.
    orso::Result<policyContext> Prepare(const ubus_bridge::Caller& bus,
                                        const specs::InterfaceSpec& spec,
                                        const std::optional<PlanOverride>& override) const;
    // Best effort.
    void Cleanup(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                 const std::optional<PlanOverride>& override) const;

  private:
    struct numbers {
        int32_t table, mark, priority;
    };
    numbers resolve(const specs::InterfaceSpec& spec,
                    const std::optional<PlanOverride>& override) const;

    PolicyConfig config_;
};

RoutingPolicyPlanner NewRoutingPolicyPlanner(PolicyConfig config);
// Built from the underlay configuration.
const RoutingPolicyPlanner& underlayPlanner();

// The underlay planner with the plan (may be null) as override.
orso::Result<policyContext> preparePolicyRouting(const ubus_bridge::Caller& bus,
                                                 const specs::InterfaceSpec& spec,
                                                 const store::PolicyPlan* plan);
// What preparePolicyRouting would fail on before it changes anything: the source interface
// resolves to no link, or its link has no default route to copy. None without a source interface.
orso::Error checkPolicyRouting(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec);
void cleanupPolicyRouting(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                          const store::PolicyPlan* plan);

}  // namespace vantra::overlay
