// A data plane without a kernel, for tests of reconciliation that need no root: every call is
// recorded as one line and answered from the test's answers.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "reconcile/dataplane.h"

namespace vantra::reconcile::testing {

// What the data plane answers. By default every step succeeds and everything measures healthy.
struct Answers {
    // ApplyWithPlan's and CheckPolicyRouting's error texts, by device name.
    std::map<std::string, std::string> applyError;
    std::map<std::string, std::string> checkPolicyError;
    // Device names whose WireGuard, peer routes or firewall hooks measure missing.
    std::set<std::string> wgDown;
    std::set<std::string> routesMissing;
    std::set<std::string> firewallMissing;
    // The plan's interface names whose policy rule or table default route measure missing.
    std::set<std::string> ruleMissing;
    std::set<std::string> tableDefaultMissing;
    // The peers BFD reports down, by device name.
    std::map<std::string, std::set<std::string>> bfdDownPeers;
};

class RecordingDataPlane {
  public:
    explicit RecordingDataPlane(Answers answers = {});

    // Records into this object and answers from it: the object must outlive every user of it.
    DataPlane dataPlane();
    // Replaces the answers, for the calls from now on.
    void answer(Answers answers);

    // Every call so far, in order: "apply wg0 table=138", "destroy wg0 table=0",
    // "check-policy wg0", "cleanup-policy wg0 table=138", "del-stale-routes wg0",
    // "verify-wg wg0", "verify-policy wg0", "verify-routes wg0 peers=a,b", "verify-firewall wg0",
    // "bfd-ensure wg0", "bfd-stop wg0", "bfd-filter wg0", "bfd-has-down wg0", "watch-kernel".
    std::vector<std::string> calls() const;
    // Only the calls that change the kernel or BFD: apply, destroy, cleanup-policy,
    // del-stale-routes, bfd-ensure and bfd-stop.
    std::vector<std::string> changes() const;

  private:
    void note(std::string call);
    Answers answers() const;

    mutable std::mutex mu_;
    Answers answers_;
    std::vector<std::string> calls_;
};

}  // namespace vantra::reconcile::testing
