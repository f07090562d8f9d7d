// Bringing one overlay interface up and taking it away again, steps in a fixed order.
#pragma once

#include "ubus_bridge/client.h"
#include "orso/error.h"
#include "specs/network_spec.h"
#include "store/records.h"

namespace vantra::overlay {

// Policy routing (when the interface has a source interface), link, link up, firewall hooks,
// addresses, WireGuard configuration, peer routes. The first failing step ends the run, wrapped
// with the step's name; earlier steps stay done, and a repeated apply repeats every step (each is
// idempotent). Policy routing comes first so that an interface whose source interface has no
// default route is not created at all. plan may be null: the numbers are then computed. bus
// resolves the source interface to its device.
orso::Error ApplyWithPlan(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                          const store::PolicyPlan* plan);
// Firewall hooks, peer routes, policy routing, link; each step best effort.
void DestroyWithPlan(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                     const store::PolicyPlan* plan);

}  // namespace vantra::overlay
