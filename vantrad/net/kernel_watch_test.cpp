// The kernel watch in the test's own namespaces: which removals of links, routes and rules, and
// which ends of userspace WireGuard processes, name an interface, and which do not.
#include "net/kernel_watch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/link.h"
#include "net/wglink.h"
#include "net/testing/netns.h"
#include "orso/process.h"

namespace vantra::net {
namespace {

using namespace std::chrono_literals;

class KernelWatchTest : public testing::NetnsTest {
  protected:
    // Stops the watch before the events it writes to go, and ends the userspace WireGuard
    // that a failed case left.
    void TearDown() override {
        watch.reset();
        for (const char* name : {"wgo0", "wgo1", "wgo2"}) {
            if (auto link = LinkByName(name)) (void)DeleteLink(*link);
        }
    }

    void startWatch(std::vector<Owned> owned) {
        auto started = WatchKernel([owned] { return owned; }, [this](const KernelEvent& e) {
            std::lock_guard lock(mu);
            events.push_back(e.key + ": " + e.what);
            cv.notify_all();
        });
        ASSERT_TRUE(started) << started.error().message();
        watch = *std::move(started);
    }
    // Waits up to 5 s for the events to include every one of want.
    bool waitFor(const std::vector<std::string>& want) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] {
            return std::all_of(want.begin(), want.end(), [&](const std::string& w) {
                return std::find(events.begin(), events.end(), w) != events.end();
            });
        });
    }
    std::vector<std::string> takeEvents() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::unique_ptr<KernelWatch> watch;
};

// "site" owns the link ov0, table 120 and the rule at priority 69; "marker" owns table 199,
// whose route removal after each change shows that everything the change caused has arrived
// (one socket delivers in order), so that a change that reports nothing is seen to.
TEST_F(KernelWatchTest, ChangesOfOwnedObjectsNameTheirInterface) {
    addUplink();
    for (const char* name : {"ov0", "oth0"}) {
        const std::string peer = std::string(name) + "p";
        Run({"ip", "link", "add", name, "type", "veth", "peer", "name", peer});
        Run({"ip", "link", "set", name, "addrgenmode", "none"});
        Run({"ip", "link", "set", name, "up"});
        Run({"ip", "link", "set", peer, "up"});
    }
    Run({"ip", "addr", "add", "10.1.0.1/24", "dev", "ov0"});
    Run({"ip", "route", "add", "10.2.0.0/16", "dev", "ov0"});
    Run({"ip", "-6", "route", "add", "2001:db8:2::/64", "dev", "ov0"});
    Run({"ip", "route", "add", "10.3.0.0/16", "dev", "oth0"});
    for (const char* table : {"120", "121"}) {
        Run({"ip", "route", "add", "default", "via", "198.51.100.1", "table", table});
        Run({"ip", "route", "add", "unreachable", "default", "metric", "32767", "table", table});
    }
    Run({"ip", "rule", "add", "fwmark", "0x1cb", "lookup", "120", "pref", "69"});
    Run({"ip", "rule", "add", "fwmark", "0x1cc", "lookup", "121", "pref", "70"});
    Run({"ip", "rule", "add", "from", "192.0.2.0/24", "lookup", "main", "pref", "69"});
    startWatch({{"site", "ov0", 120, 69}, {"marker", "mk0", 199, 148}});

    struct Case {
        std::vector<std::string> change;
        std::vector<std::string> events;  // of "site", in order
    };
    const Case cases[] = {
        // Routes of the site's that come, other objects' changes, rules that come say nothing.
        {{"ip", "route", "add", "10.4.0.0/16", "dev", "ov0"},
         {"site: route 10.4.0.0/16 table 254 added"}},
        {{"ip", "route", "add", "10.5.0.0/16", "via", "198.51.100.1", "table", "120"},
         {"site: route 10.5.0.0/16 table 120 added"}},
        {{"ip", "route", "add", "10.5.0.0/16", "dev", "oth0"}, {}},
        {{"ip", "route", "add", "10.5.0.0/16", "via", "198.51.100.1", "table", "121"}, {}},
        {{"ip", "rule", "add", "fwmark", "0x1cd", "lookup", "120", "pref", "71"}, {}},
        {{"ip", "route", "del", "10.3.0.0/16", "dev", "oth0"}, {}},
        {{"ip", "route", "del", "default", "table", "121"}, {}},
        {{"ip", "rule", "del", "pref", "70"}, {}},
        {{"ip", "link", "set", "oth0", "down"}, {}},
        {{"ip", "link", "del", "oth0"}, {}},
        // Removals of the site's own.
        {{"ip", "route", "del", "10.2.0.0/16", "dev", "ov0"},
         {"site: route 10.2.0.0/16 table 254 removed"}},
        {{"ip", "-6", "route", "del", "2001:db8:2::/64", "dev", "ov0"},
         {"site: route 2001:db8:2::/64 table 254 removed"}},
        {{"ip", "route", "del", "default", "table", "120"},
         {"site: route default table 120 removed"}},
        {{"ip", "route", "del", "unreachable", "default", "metric", "32767", "table", "120"},
         {"site: route default table 120 removed"}},
        {{"ip", "rule", "del", "pref", "71"}, {"site: rule priority 71 table 120 removed"}},
        {{"ip", "rule", "del", "from", "192.0.2.0/24", "pref", "69"},
         {"site: rule priority 69 table 254 removed"}},
        {{"ip", "rule", "del", "pref", "69"}, {"site: rule priority 69 table 120 removed"}},
        // The kernel's route of the link's address counts too; without an address left, the
        // link's other routes go silently.
        {{"ip", "addr", "del", "10.1.0.1/24", "dev", "ov0"},
         {"site: route 10.1.0.0/24 table 254 removed"}},
        {{"ip", "link", "set", "ov0", "down"}, {"site: link ov0 down"}},
        {{"ip", "link", "set", "ov0", "up"}, {}},
        {{"ip", "link", "del", "ov0"}, {"site: link ov0 down", "site: link ov0 removed"}},
    };
    const std::string marking = "marker: route 10.255.0.1/32 table 199 added";
    const std::string marked = "marker: route 10.255.0.1/32 table 199 removed";
    for (const Case& c : cases) {
        std::string command;
        for (const auto& a : c.change) command += a + " ";
        SCOPED_TRACE(command);
        Run(c.change);
        Run({"ip", "route", "add", "unreachable", "10.255.0.1/32", "table", "199"});
        Run({"ip", "route", "del", "unreachable", "10.255.0.1/32", "table", "199"});
        ASSERT_TRUE(waitFor({marked})) << ::testing::PrintToString(takeEvents());
        std::vector<std::string> want = c.events;
        want.push_back(marking);
        want.push_back(marked);
        EXPECT_EQ(takeEvents(), want);
    }
}

// The userspace WireGuard of this process: a process running when the watch starts and one
// started later are both followed; the end of one serving a link nobody owns says nothing.
TEST_F(KernelWatchTest, EndOfUserspaceWireGuardNamesItsInterface) {
    setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
    ASSERT_FALSE(AddWireGuardLink("wgo0"));
    startWatch({{"early", "wgo0", 0, 0}, {"late", "wgo1", 0, 0}});
    ASSERT_FALSE(AddWireGuardLink("wgo1"));
    ASSERT_FALSE(AddWireGuardLink("wgo2"));
    // wireguard-go makes its link down, which is news like a link that goes down.
    ASSERT_TRUE(waitFor({"late: link wgo1 down"}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"late: link wgo1 down"});

    std::string out;
    ASSERT_TRUE(
        orso::run_program({"pgrep", "-P", std::to_string(getpid()), "-x", "wireguard-go"}, out)
            .ok());
    std::istringstream pids(out);
    int killed = 0;
    for (pid_t pid; pids >> pid; ++killed) ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(killed, 3) << out;

    // wireguard-go's link goes with it.
    const std::vector<std::string> want = {
        "early: userspace WireGuard of wgo0 ended", "early: link wgo0 removed",
        "late: userspace WireGuard of wgo1 ended", "late: link wgo1 removed"};
    ASSERT_TRUE(waitFor(want)) << ::testing::PrintToString(takeEvents());
    for (const char* name : {"wgo0", "wgo1", "wgo2"})
        EXPECT_TRUE(LinkByName(name).error().is_errno(ENODEV)) << name;
    // Whatever else came in has come in by now.
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> got = takeEvents();
    std::sort(got.begin(), got.end());
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
    // Reaped by the next start for the name, as before.
    for (const char* name : {"wgo0", "wgo1", "wgo2"}) {
        ASSERT_FALSE(AddWireGuardLink(name)) << name;
        auto link = LinkByName(name);
        ASSERT_TRUE(link) << link.error().message();
        ASSERT_FALSE(DeleteLink(*link));
    }
    EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

}  // namespace
}  // namespace vantra::net
