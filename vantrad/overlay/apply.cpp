/*
 * Brings one overlay interface up and takes it down through the net, firewall, WireGuard and
 * policy-routing helpers. ApplyWithPlan runs its steps in order, stops at the first error and
 * returns it prefixed with the step's name. DestroyWithPlan runs every teardown step and discards
 * the results it gets back.
 */
#include "overlay/apply.h"

#include <cstdint>
#include <optional>

#include "overlay/firewall_rules.h"
#include "net/interface.h"
#include "overlay/policy_plan.h"
#include "net/peer_routes.h"
#include "overlay/wireguard.h"
#include "orso/format.h"

namespace vantra::overlay {

orso::Error ApplyWithPlan(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                          const store::PolicyPlan* plan) {
    // The first step, so a source interface without a default route fails before the link exists;
    // the context also carries the mark used later.
    auto ctx = preparePolicyRouting(bus, spec, plan);
    if (!ctx) return orso::errorf("policy routing: %w", ctx.error());
    if (orso::Error err = net::ensureWGLink(spec.Name))
        return orso::errorf("ensureWGLink: %w", err);
    if (orso::Error err = net::linkUp(spec.Name)) return orso::errorf("linkUp: %w", err);
    if (orso::Error err = ensureWGFirewall(spec.Name)) return orso::errorf("firewall: %w", err);
    if (orso::Error err = net::assignAddrs(spec.Name, spec.Addresses)) {
        return orso::errorf("assignAddrs: %w", err);
    }
    std::optional<uint32_t> mark;
    // The mark is set only when policy routing produced one; otherwise configureWG gets no mark at
    // all.
    if (ctx->fwMark) mark = static_cast<uint32_t>(*ctx->fwMark);
    if (orso::Error err = configureWG(spec, mark)) return orso::errorf("configureWG: %w", err);
    if (orso::Error err = net::addRoutesFromPeers(spec.Name, spec.Peers, spec.Metric)) {
        return orso::errorf("addRoutes: %w", err);
    }
    return {};
}

// Every step is best effort: what cannot be removed stays, and an interface that is gone already
// is removed silently.
void DestroyWithPlan(const ubus_bridge::Caller& bus, const specs::InterfaceSpec& spec,
                     const store::PolicyPlan* plan) {
    // Firewall hooks and routes go before the link itself, and policy routing is cleaned with the
    // same plan that Apply used.
    static_cast<void>(cleanupWGFirewall(spec.Name));
    net::delRoutesFromPeers(spec.Name, spec.Peers);
    cleanupPolicyRouting(bus, spec, plan);
    static_cast<void>(net::deleteLink(spec.Name));
}

}  // namespace vantra::overlay
