/*
 * Writes and removes an interface's record in the observed section. updateObserved measures the
 * policy rule, the table's default route and the peer routes through the data plane at call time.
 * It combines them with the caller's link and firewall verdicts into a whole record that replaces
 * any earlier one for the key. clearObserved drops the key's record, and both return the store's
 * error for logRecordNotWritten.
 */
#include "observe.h"

#include "orso/log.h"
#include "orso/time.h"

namespace vantra::reconcile {

orso::Error updateObserved(const store::Handle<store::ObservedState>& observed,
                           const std::string& key, const store::PolicyPlan& plan,
                           const specs::InterfaceSpec& spec, bool linkUp, bool firewallOK,
                           const std::string& lastError, const DataPlane& dp) {
    // Taken before measuring, so LastProbe never postdates the measurements it stamps.
    const orso::Time now = orso::Time::now();
    const overlay::PolicyStatus policy = dp.VerifyPolicy(plan);
    const bool peerRoutesOK = dp.VerifyPeerRoutes(spec.Name, spec.Peers);
    store::ObservedInterface record;
    record.IfName = key;
    record.SourceInterface = plan.SourceInterface;
    record.TableID = plan.TableID;
    record.FWMark = plan.FWMark;
    record.RulePriority = plan.RulePriority;
    record.LinkUp = linkUp;
    // No WireGuard measurement is made here; WGHealthy copies linkUp.
    record.WGHealthy = linkUp;
    record.RuleOK = policy.rule;
    record.DefaultRouteOK = policy.table_default;
    record.PeerRoutesOK = peerRoutesOK;
    record.FirewallOK = firewallOK;
    record.LastProbe = now;
    record.LastError = lastError;
    // The record is complete before the update, so the data plane is never queried inside it.
    return observed
        .Update([&](store::ObservedState& s) {
            s.Interfaces[key] = record;
            return orso::Error();
        })
        .second;
}

void logRecordNotWritten(std::string_view section, const std::string& key, const orso::Error& err) {
    // Only a failed write is logged.
    if (err) orso::logf("record not written: section=%s iface=%s err=%v", section, key, err);
}

orso::Error clearObserved(const store::Handle<store::ObservedState>& observed,
                          const std::string& key) {
    return observed
        .Update([&](store::ObservedState& s) {
            // Erasing a key with no record leaves the section unchanged.
            s.Interfaces.erase(key);
            return orso::Error();
        })
        .second;
}

}  // namespace vantra::reconcile
