/*
 * Each DataPlane member is a lambda capturing this that first appends a line to calls_ under mu_,
 * then answers from a copy of answers_ taken under the same mutex. answer may replace the answers
 * between calls, and a call already running keeps the copy it took. changes filters the recorded
 * lines by prefix, keeping those that alter kernel or BFD state.
 */
#include "reconcile/testing/recording_dataplane.h"

#include "orso/format.h"

namespace vantra::reconcile::testing {

namespace {

// A null plan shows as table=-1, any other plan as its TableID.
int32_t recordedTable(const store::PolicyPlan* plan) {
    return plan ? plan->TableID : -1;
}

std::string recordedPeers(const specs::Peers& peers) {
    std::string out;
    // Peer keys in the map's order, comma-separated with no leading comma: keys a and b give
    // "a,b", no peers an empty string.
    for (const auto& [key, _] : peers) out += (out.empty() ? "" : ",") + key;
    return out;
}

}  // namespace

RecordingDataPlane::RecordingDataPlane(Answers answers) : answers_(std::move(answers)) {}

void RecordingDataPlane::answer(Answers answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
}

Answers RecordingDataPlane::answers() const {
    std::lock_guard lock(mu_);
    return answers_;
}

void RecordingDataPlane::note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> RecordingDataPlane::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<std::string> RecordingDataPlane::changes() const {
    // Each prefix ends with a space so only a whole first word matches; verify, check-policy,
    // bfd-filter, bfd-has-down and watch-kernel lines are dropped.
    static const char* const changing[] = {
        "apply ", "destroy ", "cleanup-policy ", "del-stale-routes ", "bfd-ensure ", "bfd-stop "};
    std::vector<std::string> out;
    // calls() copies the list once under the lock, so the filtering runs without holding mu_.
    for (const std::string& call : calls()) {
        for (const char* prefix : changing) {
            // The break stops at the first matching prefix, so each line is added at most once.
            if (call.starts_with(prefix)) {
                out.push_back(call);
                break;
            }
        }
    }
    return out;
}

DataPlane RecordingDataPlane::dataPlane() {
    return {
        .ApplyWithPlan =
            [this](const specs::InterfaceSpec& spec, const store::PolicyPlan* plan) {
                // The call is noted before the answer is looked up, so a failing apply still
                // appears in calls().
                note(orso::format("apply %s table=%d", spec.Name, recordedTable(plan)));
                // answers() returns a copy, so mu_ is not held during the lookup and a concurrent
                // answer() cannot change it midway.
                const auto a = answers();
                auto it = a.applyError.find(spec.Name);
                // A device with an entry fails with exactly that text; any other succeeds with an
                // empty Error.
                return it == a.applyError.end() ? orso::Error() : orso::Error(it->second);
            },
        .DestroyWithPlan =
            [this](const specs::InterfaceSpec& spec, const store::PolicyPlan* plan) {
                note(orso::format("destroy %s table=%d", spec.Name, recordedTable(plan)));
            },
        .CheckPolicyRouting =
            [this](const specs::InterfaceSpec& spec) {
                note("check-policy " + spec.Name);
                const auto a = answers();
                auto it = a.checkPolicyError.find(spec.Name);
                return it == a.checkPolicyError.end() ? orso::Error() : orso::Error(it->second);
            },
        .CleanupPolicyRouting =
            [this](const specs::InterfaceSpec& spec, const store::PolicyPlan* plan) {
                note(orso::format("cleanup-policy %s table=%d", spec.Name, recordedTable(plan)));
            },
        .DelStalePeerRoutes = [this](const std::string& ifName, const specs::Peers&,
                                     const specs::Peers&) { note("del-stale-routes " + ifName); },
        .VerifyWG =
            [this](const specs::InterfaceSpec& spec) {
                note("verify-wg " + spec.Name);
                // Health checks answer true unless the device is in the matching set, so the
                // default Answers measures everything healthy.
                return !answers().wgDown.contains(spec.Name);
            },
        .VerifyPolicy =
            [this](const store::PolicyPlan& plan) {
                note("verify-policy " + plan.Interface);
                const auto a = answers();
                // rule and table_default are measured separately: a name only in ruleMissing gives
                // rule false and table_default true.
                return overlay::PolicyStatus{
                    .rule = !a.ruleMissing.contains(plan.Interface),
                    .table_default = !a.tableDefaultMissing.contains(plan.Interface)};
            },
        .VerifyPeerRoutes =
            [this](const std::string& ifName, const specs::Peers& peers) {
                note(orso::format("verify-routes %s peers=%s", ifName, recordedPeers(peers)));
                return !answers().routesMissing.contains(ifName);
            },
        .VerifyFirewall =
            [this](const std::string& ifName) {
                note("verify-firewall " + ifName);
                return !answers().firewallMissing.contains(ifName);
            },
        .EnsureBFDPeers = [this](const std::string& ifName,
                                 const specs::InterfaceSpec&) { note("bfd-ensure " + ifName); },
        .StopBFDInterface = [this](const std::string& ifName) { note("bfd-stop " + ifName); },
        .FilterPeersByBFD =
            [this](const std::string& ifName, const specs::Peers& peers) {
                note("bfd-filter " + ifName);
                const auto a = answers();
                auto down = a.bfdDownPeers.find(ifName);
                // Without an entry for the device the peers come back unchanged; otherwise listed
                // keys are left out, e.g. peers a and b with b down give just a.
                if (down == a.bfdDownPeers.end()) return peers;
                specs::Peers up;
                for (const auto& [key, peer] : peers)
                    if (!down->second.contains(key)) up.emplace(key, peer);
                return up;
            },
        .BFDHasDown =
            [this](const std::string& ifName) {
                note("bfd-has-down " + ifName);
                const auto a = answers();
                auto down = a.bfdDownPeers.find(ifName);
                // An entry with an empty set counts as no peer down.
                return down != a.bfdDownPeers.end() && !down->second.empty();
            },
        // No kernel, so no events: the health verifier runs its periodic passes only.
        .WatchKernel =
            [this](net::OwnedFn, net::KernelEventFn) {
                note("watch-kernel");
                // A successful Result holding a null watch, so no event ever arrives.
                return orso::Result<std::unique_ptr<net::KernelWatch>>(nullptr);
            },
    };
}

}  // namespace vantra::reconcile::testing
