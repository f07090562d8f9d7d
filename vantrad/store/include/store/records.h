// The records of the five sections: "runtime", "desired", "running", "plan", "observed".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orso/result.h"
#include "orso/time.h"
#include "specs/json_fields.h"
#include "specs/network_spec.h"
#include "store/store.h"

namespace vantra::store {

// The controller settings ("runtime").
struct RuntimeConfig : Versioned {
    std::string SioURL;  // empty, or a URL that parses
    std::string MacID;   // the device identity, shown to the controller as "mac_address"
    std::string TenantID;
    bool TLSSkipVerify = false;

    bool operator==(const RuntimeConfig&) const = default;
};

// A network with its generation ("desired": what the controller wants;
// "running": what was last applied). Gen and UpdatedAt are set by the writers, not by Update.
template <class Role>
struct NetworkState {
    std::uint64_t Gen = 0;
    orso::Time UpdatedAt;
    specs::NetworkSpec Networks;

    bool operator==(const NetworkState&) const = default;
};
struct DesiredRole;
struct RunningRole;
using DesiredState = NetworkState<DesiredRole>;
using RunningState = NetworkState<RunningRole>;

// The policy routing of one overlay interface.
struct PolicyPlan {
    std::string Interface;
    std::string SourceInterface;
    std::int32_t TableID = 0;
    std::int32_t FWMark = 0;
    std::int32_t RulePriority = 0;
    std::vector<std::string> PeerRoutes;

    bool operator==(const PolicyPlan&) const = default;
};

// The policy routing of one traffic-policy path; carried only.
struct OverlayPolicyPlan {
    std::string Policy;
    std::string PathIF;
    std::int32_t TableID = 0;
    std::int32_t FWMark = 0;
    std::int32_t RulePriority = 0;

    bool operator==(const OverlayPolicyPlan&) const = default;
};

// Policy routing plans ("plan").
struct PlanState : Versioned {
    std::map<std::string, PolicyPlan> Plans;                // by interface name
    std::map<std::string, OverlayPolicyPlan> OverlayPlans;  // carried only
    std::set<std::string> PolicySetKeep;                    // carried only, never written as JSON

    bool operator==(const PlanState&) const = default;
};

// The health of one overlay interface as last measured.
struct ObservedInterface {
    std::string IfName;
    std::string SourceInterface;
    std::int32_t TableID = 0;
    std::int32_t FWMark = 0;
    std::int32_t RulePriority = 0;
    bool LinkUp = false;
    bool WGHealthy = false;
    bool RuleOK = false;
    bool DefaultRouteOK = false;
    bool PeerRoutesOK = false;
    bool FirewallOK = false;  // all its hooks into the vpn zone's chains, before any repair
    orso::Time LastProbe;
    std::string LastError;

    bool operator==(const ObservedInterface&) const = default;
};

// Health observations ("observed").
struct ObservedState : Versioned {
    std::map<std::string, ObservedInterface> Interfaces;  // by interface name

    bool operator==(const ObservedState&) const = default;
};

// What is kept across a crash of the daemon (desired_file.h): the last acknowledged desired
// network and the policy plans of its interfaces, whose tables, marks and priorities the kernel
// holds.
struct SavedNetwork {
    DesiredState Desired;
    std::map<std::string, PolicyPlan> Plans;  // by interface name

    bool operator==(const SavedNetwork&) const = default;
};

// JSON forms: `specs::Json j = cfg;`. Times in RFC 3339 with nanoseconds, the zero time as
// 0001-01-01T00:00:00Z.
void to_json(specs::Json& j, const RuntimeConfig& v);
void to_json(specs::Json& j, const DesiredState& v);
void to_json(specs::Json& j, const RunningState& v);
void to_json(specs::Json& j, const PolicyPlan& v);
void to_json(specs::Json& j, const OverlayPolicyPlan& v);
void to_json(specs::Json& j, const PlanState& v);
void to_json(specs::Json& j, const ObservedInterface& v);
void to_json(specs::Json& j, const ObservedState& v);
void to_json(specs::Json& j, const SavedNetwork& v);

// Reads the JSON form back as the controller's network messages are read (specs/json.h): keys
// matched ignoring letter case, unknown keys ignored, a wrong type is an error.
orso::Result<SavedNetwork> FromJSON(const specs::Json& j);

}  // namespace vantra::store
