// Cold start of one overlay interface with 1000 peers until the kernel holds it (link up,
// address, 1000 WireGuard peers, 2000 routes), ours against the same state built by hand with
// wireguard-go, wg setconf and ip -batch; then a second identical pass, which must write nothing:
// no link, address, route or rule notification, the same iptables rules, no WireGuard set.
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "bfd/bfd.h"
#include "env.h"
#include "overlay/apply.h"
#include "net/link.h"
#include "net/testing/monitor.h"
#include "net/testing/set_recorder.h"
#include "net/testing/zone_chains.h"
#include "net/wgctl.h"
#include "net/wgctl_uapi.h"
#include "net/wglink.h"
#include "orso/format.h"
#include "overlay.h"
#include "reconcile/boot.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/init.h"

namespace vantra::bench {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "wgb0";
constexpr int kPeers = 1000;
constexpr int kRuns = 5;
constexpr char kFiles[] = "/run/bench";
// The orchestrator waits this long after a change of the desired section before its pass.
constexpr double kDebounceMs = 150;

// The chains of the firewall's vpn zone that the interface's rules jump to.
void makeFirewallZone() {
    for (const auto& [table, chain] : net::testing::kZoneChains)
        MustRun({"iptables", "-w", "-t", table, "-N", chain});
}

int iptablesRules() {
    std::string all = Output({"iptables-save"});
    int n = 0;
    for (size_t at = 0; (at = all.find("\n-A ", at)) != std::string::npos; ++at) ++n;
    return n;
}

// The kernel state both sides must reach; anything else ends the benchmark.
void checkConverged(const Overlay& o) {
    auto link = net::LinkByName(kName);
    if (!link || !(link->flags & IFF_UP)) Fail("link missing or down");
    if (Output({"ip", "-4", "-o", "addr", "show", "dev", kName}).find("10.99.0.1/16") ==
        std::string::npos)
        Fail("address missing");
    auto client = net::OpenWGClient();
    auto dev = client ? (*client)->GetDevice(kName) : orso::Result<net::WGDevice>(client.error());
    if (!dev || dev->peers.size() != kPeers)
        Fail("WireGuard peers missing");
    std::string routes = Output({"ip", "-4", "route", "show", "dev", kName, "metric", "20"});
    if (std::count(routes.begin(), routes.end(), '\n') != o.routes) Fail("routes missing");
}

void waitGone() {
    std::string sock = net::UapiSocketPath(kName);
    struct stat st;
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
        if (!net::LinkByName(kName) && stat(sock.c_str(), &st) != 0) return;
        std::this_thread::sleep_for(5ms);
    }
    Fail("interface still there after its removal");
}

// What a pass writes: kernel notifications, the change in iptables rules, WireGuard sets.
struct Writes {
    size_t notifications = 0;
    int iptables = 0;
    size_t sets = 0;
    size_t total() const { return notifications + static_cast<size_t>(std::abs(iptables)) + sets; }
};

// Times one pass over an interface that is already up and counts what it wrote.
template <class Pass>
double secondPass(Pass pass, Writes& w) {
    int rules = iptablesRules();
    net::testing::NetlinkMonitor monitor;
    net::testing::SetRecorder recorder(kName);
    if (!recorder.ok()) Fail("cannot watch the control socket");
    Clock::time_point t0 = Clock::now();
    pass();
    double ms = Millis(Clock::now() - t0);
    // Notifications are queued before the request that caused them is answered.
    w.notifications = monitor.Drain(10ms).size();
    w.iptables = iptablesRules() - rules;
    w.sets = recorder.Sets().size();
    return ms;
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        Fail("cannot write " + path);
}

struct Sample {
    double cold = 0, again = 0;
    Writes writes;
};

Sample byHand(const Overlay& o) {
    std::string conf = std::string(kFiles) + "/wg.conf", batch = std::string(kFiles) + "/ip.batch";
    auto apply = [&] {
        MustRun({"wg", "setconf", kName, conf});
        MustRun({"ip", "-batch", batch});
    };
    Sample s;
    Clock::time_point t0 = Clock::now();
    MustRun({"wireguard-go", kName});  // returns once the device and its socket exist
    apply();
    s.cold = Millis(Clock::now() - t0);
    checkConverged(o);
    s.again = secondPass(apply, s.writes);
    MustRun({"ip", "link", "del", kName});
    waitGone();
    return s;
}

// The daemon's reconcile path in this process: the store, the orchestrator with its supervisor
// and health verifier, and the kernel's data plane.
class Reconciler {
  public:
    Reconciler() {
        auto h = store::InitAll();
        if (!h) Fail("store: " + h.error().message());
        h_ = *h;
        std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
        reconcile::Start(ctx_, h_.Desired, h_.Running, h_.Plan, h_.Observed,
                         reconcile::linuxDataPlane(bfd_, bus_), tasks_);
    }
    ~Reconciler() {
        cancel_();
        tasks_.Wait(5s);
    }
    // Writes the desired section as the network handlers do and waits until a pass recorded
    // the interface as running for that generation.
    void Want(const specs::InterfaceSpec& spec, uint64_t gen) {
        auto [_, err] = h_.Desired.Update([&](store::DesiredState& d) {
            d.Gen = gen;
            d.Networks.Interfaces = {{spec.Name, spec}};
            return orso::Error();
        });
        if (err) Fail("desired: " + err.message());
        auto [running, waitErr] = h_.Running.WaitUntil(ctx_, [&](const store::RunningState& r) {
            return r.Gen == gen && r.Networks.Interfaces.contains(spec.Name);
        });
        if (waitErr) Fail("running: " + waitErr.message());
    }
    store::PolicyPlan Plan(const std::string& key) const { return h_.Plan.Snapshot().Plans[key]; }
    bfd::Supervisor& BFD() { return *bfd_; }
    const ubus_bridge::Caller& Bus() const { return *bus_; }

  private:
    std::shared_ptr<bfd::Supervisor> bfd_ = std::make_shared<bfd::Supervisor>();
    std::shared_ptr<const ubus_bridge::Caller> bus_ =
        std::make_shared<const ubus_bridge::BridgeClient>(ubus_bridge::NewClient(""));
    store::Handles h_;
    runtime::Context ctx_;
    std::function<void()> cancel_;
    runtime::TaskGroup tasks_;
};

Sample ours(const Overlay& o) {
    Sample s;
    Reconciler daemon;
    // Its first pass, over an empty desired section, runs 150 ms after the start.
    std::this_thread::sleep_for(300ms);
    Clock::time_point t0 = Clock::now();
    daemon.Want(o.spec, 1);
    s.cold = Millis(Clock::now() - t0) - kDebounceMs;
    checkConverged(o);
    s.again = secondPass([&] { daemon.Want(o.spec, 2); }, s.writes) - kDebounceMs;
    // Sessions that found no far end go down after 1.5 s and withdraw routes: a pass that took
    // that long would count BFD's writes as its own.
    if (daemon.BFD().BFDHasDown(kName)) Fail("BFD sessions went down during the second pass");
    store::PolicyPlan plan = daemon.Plan(kName);
    daemon.BFD().StopBFDInterface(kName);
    overlay::DestroyWithPlan(daemon.Bus(), o.spec, &plan);
    waitGone();
    return s;
}

// A benchmark that fails half-way leaves no wireguard-go behind: it ends with its link.
void removeLeftovers() {
    if (auto link = net::LinkByName(kName)) static_cast<void>(net::DeleteLink(*link));
}

int run() {
    EnterPrivateNamespaces();
    std::atexit(removeLeftovers);
    setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
    setenv("LOG_LEVEL", "silent", 1);  // wireguard-go: unreachable endpoints are no news here
    mkdir(kFiles, 0700);
    makeFirewallZone();
    Overlay o = MakeOverlay(kName, kPeers, 42);
    writeFile(std::string(kFiles) + "/wg.conf", o.wgConf);
    writeFile(std::string(kFiles) + "/ip.batch", o.ipBatch);

    std::vector<double> refCold, refAgain, ourCold, ourAgain;
    Writes refWrites, ourWrites;
    for (int i = 0; i < kRuns; ++i) {
        Sample r = byHand(o);
        refCold.push_back(r.cold);
        refAgain.push_back(r.again);
        refWrites = r.writes;
        Sample u = ours(o);
        ourCold.push_back(u.cold);
        ourAgain.push_back(u.again);
        if (u.writes.total() > ourWrites.total()) ourWrites = u.writes;
    }
    double cold = Median(ourCold), ref = Median(refCold);
    Print(
        {"cold start, 1 interface, 1000 peers", cold, ref, "ms", "<= 1.5x reference",
         cold <= 1.5 * ref,
         "median of 5; ours: desired written until running records it, less the 150 ms debounce"});
    double again = Median(ourAgain), refA = Median(refAgain);
    Print({"second identical pass: time", again, refA, "ms", "", again <= refA,
           "median of 5; ours less the 150 ms debounce; reference: wg setconf + ip -batch again"});
    Print({"second identical pass: kernel writes", static_cast<double>(ourWrites.total()),
           static_cast<double>(refWrites.total()), "writes", "0", ourWrites.total() == 0,
           orso::format("ours: %d notifications, %d iptables rules, %d sets (worst of 5); "
                        "reference: %d notifications, %d sets",
                        ourWrites.notifications, ourWrites.iptables, ourWrites.sets,
                        refWrites.notifications, refWrites.sets)});
    return 0;
}

}  // namespace
}  // namespace vantra::bench

int main() {
    return vantra::bench::run();
}
