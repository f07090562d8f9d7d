// Checks started by kernel events, against the kernel, wireguard-go and the health verifier in
// the test's own namespaces. The verifier's passes are an hour apart here: whatever it does, a
// kernel event started.
#include "kernel_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "interface_lock.h"
#include "overlay/verify.h"
#include "orso/process.h"
#include "orso/testing/log_capture.h"
#include "health.h"
#include "reconcile/orchestrator.h"
#include "reconcile_env.h"

namespace vantra::reconcile {
namespace {

using namespace std::chrono_literals;

TEST(OwnedObjects, RunningInterfacesWithTheirPlansPolicyRouting) {
    store::RunningState running;
    for (const char* key : {"site", "local", "fresh"}) {
        running.Networks.Interfaces[key].Name = std::string("wg-") + key;
    }
    store::PlanState plans;
    plans.Plans["site"] = {"site", "wan", 138, 0x1cb, 87, {}};
    plans.Plans["local"] = {"local", "", 139, 0x1cc, 88, {}};  // nothing installed
    plans.Plans["gone"] = {"gone", "wan", 140, 0x1cd, 89, {}};
    const std::vector<net::Owned> owned = ownedObjects(running, plans);
    ASSERT_EQ(owned.size(), 3u);
    const net::Owned want[] = {
        {"fresh", "wg-fresh", 0, 0}, {"local", "wg-local", 0, 0}, {"site", "wg-site", 138, 87}};
    for (size_t i = 0; i < owned.size(); ++i) {
        EXPECT_EQ(owned[i].key, want[i].key);
        EXPECT_EQ(owned[i].ifName, want[i].ifName);
        EXPECT_EQ(owned[i].table, want[i].table);
        EXPECT_EQ(owned[i].rulePriority, want[i].rulePriority);
    }
}

class KernelEventsTest : public testing::ReconcileTest {
  protected:
    // wg0 as a pass applies it. Its peer has no host address, so BFD leaves its routes alone.
    void applyWg0() {
        specs::InterfaceSpec s = overlay("wg0", 10);
        s.Peers["hub"].AllowedIPs = {"10.21.0.0/16"};
        apply(s);
    }
    void apply(const specs::InterfaceSpec& s) {
        spec = s;
        setDesired({{"wg0", spec}});
        ASSERT_TRUE(newOrchestrator(h.Desired, h.Running, h.Plan, h.Observed, kernelDataPlane())
                        ->reconcileAll());
        ASSERT_EQ(h.Running.Snapshot().Networks.Interfaces.count("wg0"), 1u);
        plan = h.Plan.Snapshot().Plans.at("wg0");
        ASSERT_TRUE(healthy());
    }
    void startVerifier() {
        std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
        startHealthVerifier(ctx, h.Running, h.Plan, h.Observed, 1h, tasks, recorded());
        // The watch subscribes as the verifier's task starts.
        std::this_thread::sleep_for(500ms);
    }
    void TearDown() override {
        if (cancel) cancel();
        EXPECT_TRUE(tasks.Wait(5s).empty());
        ReconcileTest::TearDown();
    }
    bool healthy() {
        const overlay::PolicyStatus policy = overlay::VerifyPolicy(plan);
        return overlay::VerifyWG(spec) && policy.rule && policy.table_default &&
               overlay::VerifyPeerRoutes(spec.Name, spec.Peers);
    }
    store::ObservedInterface record() { return h.Observed.Snapshot().Interfaces.at("wg0"); }
    // What a check started by an event may take here: about half a second, but over 3 s when the
    // sanitizer builds of the test suite run many such tests at once (restarting wireguard-go
    // alone took 2 s then). The ticker's hour is still far off.
    static constexpr std::chrono::milliseconds limit{8000};
    static bool eventuallyWithin(std::chrono::milliseconds within, const std::function<bool()>& p) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!p()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    specs::InterfaceSpec spec;
    store::PolicyPlan plan;
    runtime::Context ctx;
    runtime::CancelFunc cancel;
    runtime::TaskGroup tasks;
};

struct Fault {
    const char* name;
    // Breaks wg0, whose plan is given.
    std::function<void(const store::PolicyPlan&)> cause;
    // The events of which one starts the check.
    std::vector<std::string> events;
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

void run(const std::vector<std::string>& argv) {
    std::string out;
    ASSERT_TRUE(orso::run_program(argv, out).ok()) << argv[0] << ": " << out;
}

std::string wireguardGoPid() {
    std::string out;
    EXPECT_TRUE(
        orso::run_program({"pgrep", "-P", std::to_string(getpid()), "-x", "wireguard-go"}, out)
            .ok());
    return out.substr(0, out.find('\n'));
}

// A link goes down on its way out, and its wireguard-go ends.
const std::vector<std::string> linkGone = {"link wg0 down", "link wg0 removed",
                                           "userspace WireGuard of wg0 ended"};

const Fault faults[] = {
    {"LinkDeleted",
     [](const auto&) {
         run({"ip", "link", "del", "wg0"});
     },
     linkGone},
    {"WireGuardGoKilled",
     [](const auto&) { ASSERT_EQ(kill(std::stoi(wireguardGoPid()), SIGKILL), 0); }, linkGone},
    {"PolicyRuleDeleted",
     [](const store::PolicyPlan& p) {
         run({"ip", "rule", "del", "pref", std::to_string(p.RulePriority)});
     },
     {"rule priority 87 table 138 removed"}},
    {"TableDefaultDeleted",
     [](const store::PolicyPlan& p) {
         run({"ip", "route", "del", "default", "via", "198.51.100.1", "table",
              std::to_string(p.TableID)});
     },
     {"route default table 138 removed"}},
    {"PeerRouteDeleted",
     [](const auto&) {
         run({"ip", "route", "del", "10.21.0.0/16", "dev", "wg0"});
     },
     {"route 10.21.0.0/16 table 254 removed"}},
};

class FaultTest : public KernelEventsTest, public ::testing::WithParamInterface<Fault> {};

// The check starts a quarter of a second after the fault and repairs at once; the burst of
// events the fault makes starts one repair, and the record then shows the repaired interface.
TEST_P(FaultTest, RepairedWithinSecondsAndRecordedAsRepaired) {
    ASSERT_NO_FATAL_FAILURE(applyWg0());
    ASSERT_EQ(plan.TableID, 138);  // the events name it
    ASSERT_EQ(plan.RulePriority, 87);
    startVerifier();
    orso::testing::LogCapture capture;
    const orso::Time before = orso::Time::now();
    const auto faulted = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(GetParam().cause(plan));
    ASSERT_FALSE(healthy());

    EXPECT_TRUE(eventuallyWithin(limit, [&] { return healthy(); }));
    const auto repaired = std::chrono::steady_clock::now() - faulted;
    EXPECT_GE(repaired, eventDelay);
    EXPECT_TRUE(eventuallyWithin(limit, [&] {
        const store::ObservedInterface r = record();
        return r.LastProbe > before && r.LinkUp && r.WGHealthy && r.RuleOK && r.DefaultRouteOK &&
               r.PeerRoutesOK && r.LastError.empty();
    }));
    // Late events of the burst, and those of the repair, have had their time.
    std::this_thread::sleep_for(3 * eventDelay);
    const std::string log = capture.all();
    EXPECT_EQ(calls(), std::vector<std::string>{"apply wg0"}) << log;
    bool named = false;
    for (const std::string& e : GetParam().events)
        named = named || log.find("health: " + e + "; checking if=wg0") != std::string::npos;
    EXPECT_TRUE(named) << log;
    std::cout << GetParam().name << ": repaired "
              << std::chrono::duration_cast<std::chrono::milliseconds>(repaired).count()
              << " ms after the fault\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(faults),
                         [](const auto& p) { return std::string(p.param.name); });

// A repair that cannot succeed: the record says so as soon as the check ran, and the failure
// starts no further checks by itself.
TEST_F(KernelEventsTest, LinkGoneAndNotRepairableIsRecordedDown) {
    ASSERT_NO_FATAL_FAILURE(applyWg0());
    startVerifier();
    Run({"ip", "route", "del", "default"});  // so the policy routing cannot be redone
    const orso::Time before = orso::Time::now();
    Run({"ip", "link", "del", "wg0"});
    EXPECT_TRUE(eventuallyWithin(limit, [&] { return record().LastProbe > before; }));
    const store::ObservedInterface r = record();
    EXPECT_FALSE(r.LinkUp);
    EXPECT_FALSE(r.WGHealthy);
    EXPECT_TRUE(r.LastError.starts_with("policy routing: ")) << r.LastError;
    std::this_thread::sleep_for(3 * eventDelay);
    EXPECT_EQ(calls(), std::vector<std::string>{"apply wg0"});
}

// BFD withdraws the routes of a peer that does not answer (10.10.0.2 never does) and restores
// them when it answers again: the record says so each time, not only at the next pass.
TEST_F(KernelEventsTest, RecordFollowsRoutesWithdrawnAndRestored) {
    ASSERT_NO_FATAL_FAILURE(apply(overlay("wg0", 10)));
    startVerifier();
    EXPECT_TRUE(eventuallyWithin(limit + 2s, [&] { return !record().PeerRoutesOK; }));
    EXPECT_TRUE(record().LinkUp) << "the routes BFD withdrew are not missing";
    EXPECT_EQ(record().LastError, "");
    // As BFD restores them.
    run({"ip", "route", "replace", "10.21.0.0/16", "dev", "wg0", "metric", "20"});
    EXPECT_TRUE(eventuallyWithin(limit, [&] { return record().PeerRoutesOK; }));
    EXPECT_TRUE(calls().empty());
}

// The orchestrator's own removals (a peer's routes, then the whole interface) are its business:
// the verifier neither repairs the routes back nor brings the interface back.
TEST_F(KernelEventsTest, OrchestratorsOwnRemovalsAreNotUndone) {
    ASSERT_NO_FATAL_FAILURE(applyWg0());
    startVerifier();
    auto worker = newOrchestrator(h.Desired, h.Running, h.Plan, h.Observed, kernelDataPlane());
    specs::InterfaceSpec fewer = spec;
    fewer.Peers["hub"].AllowedIPs = {"10.22.0.0/16"};
    setDesired({{"wg0", fewer}});
    EXPECT_TRUE(worker->reconcileAll());
    setDesired({});
    EXPECT_TRUE(worker->reconcileAll());
    std::this_thread::sleep_for(4 * eventDelay);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(linkExists("wg0"));
    EXPECT_EQ(output({"ip", "route", "show", "10.21.0.0/16"}), "");
    EXPECT_EQ(output({"ip", "rule", "show", "pref", std::to_string(plan.RulePriority)}), "");
}

// An event about an interface that a task holds is left to that task; the others wait to be
// taken, each with its first event.
TEST_F(KernelEventsTest, EventsAreNotedUnlessTheirInterfaceIsBusy) {
    KernelEvents events(h.Running, h.Plan, kernelDataPlane());
    {
        auto busy = LockInterface("wg0");
        events.note({"wg0", "link wg0 removed"});
    }
    EXPECT_EQ(events.ready().Len(), 0u);
    EXPECT_TRUE(events.take().empty());

    events.note({"wg0", "route 10.21.0.0/16 table 254 removed"});
    events.note({"wg0", "link wg0 removed"});
    events.note({"wg1", "link wg1 down"});
    EXPECT_EQ(events.ready().Len(), 1u);
    EXPECT_EQ(events.take(),
              (std::map<std::string, std::string>{{"wg0", "route 10.21.0.0/16 table 254 removed"},
                                                  {"wg1", "link wg1 down"}}));
    EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace vantra::reconcile
