// Which sessions an interface runs as its desired peers change, and what the registry answers.
#include <dirent.h>

#include <thread>

#include "net/peer_routes.h"
#include "bfd/testing/pair.h"

namespace vantra::bfd::testing {
namespace {

using namespace std::chrono_literals;
using Routes = std::map<std::string, uint32_t>;

// Counts the process's threads as the entries of /proc/self/task, skipping the dot entries; the
// tests compare counts taken before and after to see what threads an interface adds.
size_t threadCount() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// A name that never got BFD: filtering passes every peer through, nothing counts as down, and the
// status has no entry for it.
TEST(BfdRegistry, InterfaceWithoutBFD) {
    Supervisor sv;
    specs::Peers peers{{"a", {}}, {"b", {}}};
    EXPECT_EQ(sv.FilterPeersByBFD("nobfd0", peers), peers);
    EXPECT_FALSE(sv.BFDHasDown("nobfd0"));
    EXPECT_FALSE(sv.Status().contains("nobfd0"));
}

TEST_F(BfdPairTest, SocketThatCannotOpenLeavesTheInterfaceWithoutBFD) {
    specs::Peers peers{{"peerB", peerB()}};
    sv.EnsureBFDPeers("ovlA", specA(peers, "10.9.0.99/24"));
    EXPECT_EQ(log->count("bfd ensure iface ovlA: listen 10.9.0.99:3790: bind: cannot assign "
                         "requested address"),
              1u)
        << log->all();
    EXPECT_EQ(log->count("bfd start"), 0u);
    EXPECT_FALSE(sv.Status().contains("ovlA"));
    EXPECT_EQ(sv.FilterPeersByBFD("ovlA", peers), peers);
    EXPECT_FALSE(sv.BFDHasDown("ovlA"));
}

// Each case turns a watched peer into one whose allowed IPs give no IPv4 host to probe: the peer
// is skipped and its running session stopped, while the other peer is left alone.
TEST_F(BfdPairTest, PeerWithoutIPv4HostIsSkippedAndItsSessionStopped) {
    struct Case {
        std::string key;
        std::vector<std::string> allowed;
    };
    const Case cases[] = {
        {"onlyLocal", {"10.9.0.1/32", "192.168.50.0/24"}},
        {"allWider", {"10.9.0.0/24", "192.168.50.0/24", "fd00::2/128"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        specs::NetworkPeerSpec other = peer({"10.9.0.5/32"});
        sv.EnsureBFDPeers("ovlA", specA({{c.key, peerB()}, {"other", other}}));
        // The peer needs a session first; otherwise there would be no stop to check.
        ASSERT_TRUE(sv.Status()["ovlA"].contains(c.key));
        sv.EnsureBFDPeers("ovlA", specA({{c.key, peer(c.allowed)}, {"other", other}}));
        EXPECT_EQ(log->count("bfd skip: if=ovlA peer=" + c.key + " no ipv4 endpoints"), 1u)
            << log->all();
        EXPECT_EQ(log->count("bfd stop stale: ovlA|" + c.key), 1u) << log->all();
        std::map<std::string, SessionStatus> sessions = sv.Status()["ovlA"];
        EXPECT_FALSE(sessions.contains(c.key));
        EXPECT_TRUE(sessions.contains("other"));
    }
    // The untouched peer kept its one session all along.
    EXPECT_EQ(log->count("bfd start: if=ovlA peer=other"), 1u) << log->all();
    // No log line names ovlA|other, so neither case stopped or replaced its session.
    EXPECT_EQ(log->count("ovlA|other"), 0u) << log->all();
}

// A later spec whose local address is IPv6 only is skipped as a whole, so the session started for
// the IPv4 spec keeps running and nothing is stopped.
TEST_F(BfdPairTest, IPv6OnlyInterfaceKeepsItsEarlierBFD) {
    specs::Peers peers{{"peerB", peerB()}};
    sv.EnsureBFDPeers("ovlA", specA(peers));
    sv.EnsureBFDPeers("ovlA", specA(peers, "fd00::1/64"));
    EXPECT_EQ(log->count("bfd skip: if=ovlA no ipv4 local"), 1u) << log->all();
    EXPECT_EQ(log->count("bfd stop"), 0u) << log->all();
    EXPECT_EQ(sv.Status()["ovlA"]["peerB"].remote, "10.9.0.2");
}

// Only a new remote address, new allowed IPs or a new metric replace a session; endpoint and
// description are not kept in a session, so they change nothing.
TEST_F(BfdPairTest, ChangedPeerGetsANewSession) {
    const specs::NetworkPeerSpec base = peerB();
    specs::NetworkPeerSpec otherRemote = peer({"10.9.0.3/32", "192.168.50.0/24"});
    specs::NetworkPeerSpec otherNetworks = peer({"10.9.0.2/32", "192.168.51.0/24"});
    specs::NetworkPeerSpec sameAddresses = base;
    sameAddresses.Endpoint = "198.51.100.7:51820";
    sameAddresses.Description = "renamed";
    struct Case {
        const char* name;
        specs::NetworkPeerSpec peer;
        int32_t metric;
        bool replaced;
        const char* remote;
    };
    const Case cases[] = {
        {"unchanged", base, 20, false, "10.9.0.2"},
        {"endpoint and description", sameAddresses, 20, false, "10.9.0.2"},
        {"remote address", otherRemote, 20, true, "10.9.0.3"},
        {"allowed IPs", otherNetworks, 20, true, "10.9.0.2"},
        {"metric", base, 30, true, "10.9.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sv.EnsureBFDPeers("ovlA", specA({{"peerB", base}}));
        size_t starts = log->count("bfd start: if=ovlA peer=peerB");
        specs::InterfaceSpec changed = specA({{"peerB", c.peer}});
        changed.Metric = c.metric;
        sv.EnsureBFDPeers("ovlA", changed);
        EXPECT_EQ(log->count("bfd stop: ovlA|peerB"), c.replaced ? 1u : 0u) << log->all();
        EXPECT_EQ(log->count("bfd start: if=ovlA peer=peerB"), starts + (c.replaced ? 1 : 0));
        EXPECT_EQ(sv.Status()["ovlA"]["peerB"].remote, c.remote);
        // Up even when replaced, since a new session counts as up during its grace.
        EXPECT_TRUE(sv.Status()["ovlA"]["peerB"].up);
        // Stopping the interface and starting a fresh log gives each case the same starting point
        // and the same counts.
        sv.StopBFDInterface("ovlA");
        log.emplace();
    }
}

// peerB's far end is not started, so the session hears nothing and goes down once its grace ends.
TEST_F(BfdPairTest, WithdrawnPeerWithNewAllowedIPsIsWatchedWithThem) {
    specs::Peers before{{"peerB", peerB()}};
    ASSERT_FALSE(net::addRoutesFromPeers("ovlA", before, 20));
    sv.EnsureBFDPeers("ovlA", specA(before));
    ASSERT_TRUE(log->waitFor("bfd down: if=ovlA peer=peerB", 2500ms)) << log->all();
    // After the withdraw, only the remote's /32 route is left.
    ASSERT_EQ(waitRoutesA({{"10.9.0.2/32", 20}}, 1s), (Routes{{"10.9.0.2/32", 20}}));

    // The next apply installs the new networks and hands BFD the changed peer.
    specs::Peers after{{"peerB", peer({"10.9.0.2/32", "192.168.51.0/24"})}};
    ASSERT_FALSE(net::addRoutesFromPeers("ovlA", after, 20));
    // The changed allowed IPs replace the session, and the new one counts as up again for its
    // grace, so nothing counts as down.
    sv.EnsureBFDPeers("ovlA", specA(after));
    EXPECT_TRUE(sv.Status()["ovlA"]["peerB"].up);
    EXPECT_FALSE(sv.BFDHasDown("ovlA"));
    // Still silent, the peer loses the new networks...
    auto end = std::chrono::steady_clock::now() + 2500ms;
    // Polls for the second down, that of the replacing session, for up to 2.5 s.
    while (log->count("bfd down: if=ovlA peer=peerB") < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(log->count("bfd down: if=ovlA peer=peerB"), 2u) << log->all();
    EXPECT_EQ(waitRoutesA({{"10.9.0.2/32", 20}}, 1s), (Routes{{"10.9.0.2/32", 20}}));
    // ...and gets them back when it speaks.
    startB();
    ASSERT_TRUE(log->waitFor("bfd up: if=ovlA peer=peerB", 2s)) << log->all();
    const Routes restored{{"10.9.0.2/32", 20}, {"192.168.51.0/24", 20}};
    EXPECT_EQ(waitRoutesA(restored, 1s), restored);
}

TEST_F(BfdPairTest, TwoPeersWithOneAddressOnlyTheLaterHearsIt) {
    specs::Peers peers{{"p1", peer({"10.9.0.2/32", "192.168.50.0/24"})},
                       {"p2", peer({"10.9.0.2/32", "192.168.60.0/24"})}};
    ASSERT_FALSE(net::addRoutesFromPeers("ovlA", peers, 20));
    startB();
    sv.EnsureBFDPeers("ovlA", specA(peers));
    EXPECT_EQ(log->count("bfd start: if=ovlA"), 2u) << log->all();
    ASSERT_TRUE(log->waitFor("bfd down: if=ovlA peer=p1", 2500ms)) << log->all();
    const Routes left{{"10.9.0.2/32", 20}, {"192.168.60.0/24", 20}};
    EXPECT_EQ(waitRoutesA(left, 1s), left);
    EXPECT_TRUE(sv.Status()["ovlA"]["p2"].up);

    // The earlier one is silent, so the far end hears one exchange and stays up.
    EXPECT_EQ(log->count("bfd down: if=ovlB"), 0u) << log->all();
    EXPECT_TRUE(sv.Status()["ovlB"]["peerA"].up);

    // Stopping the earlier one leaves the later one its packets.
    sv.EnsureBFDPeers("ovlA", specA({{"p2", peers["p2"]}}));
    EXPECT_EQ(log->count("bfd stop stale: ovlA|p1"), 1u) << log->all();
    // p2 must stay up through this wait, which shows that stopping p1 did not take the address's
    // packets from it.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(log->count("bfd down: if=ovlA peer=p2"), 0u) << log->all();
    EXPECT_TRUE(sv.Status()["ovlA"]["p2"].up);
    EXPECT_EQ(log->count("bfd down: if=ovlB"), 0u) << log->all();
}

// A session replaced for new networks or a new metric goes on with the exchange it had: the far
// end sees nothing change.
TEST_F(BfdPairTest, ReplacedSessionTowardsTheSameAddressKeepsTheExchange) {
    // The far end runs first so the exchange is up before the replacement; the 1.2 s wait checks
    // that it stayed up.
    startB();
    sv.EnsureBFDPeers("ovlA", specA({{"peerB", peerB()}}));
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(log->count("bfd down"), 0u) << log->all();

    specs::InterfaceSpec changed = specA({{"peerB", peer({"10.9.0.2/32", "192.168.51.0/24"})}});
    changed.Metric = 30;
    // New networks and a new metric replace the session; the replacement continues the exchange
    // toward the same address, so over the next 2 s neither end logs down or up.
    sv.EnsureBFDPeers("ovlA", changed);
    ASSERT_EQ(log->count("bfd stop: ovlA|peerB"), 1u) << log->all();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(log->count("bfd down"), 0u) << log->all();
    EXPECT_EQ(log->count("bfd up"), 0u) << log->all();
    EXPECT_TRUE(sv.Status()["ovlB"]["peerA"].up);
    EXPECT_TRUE(sv.Status()["ovlA"]["peerB"].up);
}

// The sessions share the namespace's event loop; no route change is decided in the first
// 400 ms, so no route task runs either.
TEST_F(BfdPairTest, ManySessionsShareOneThreadThatStopJoins) {
    size_t before = threadCount();
    specs::Peers peers;
    for (int i = 3; i < 203; ++i)
        peers["p" + std::to_string(i)] = peer({"10.9.0." + std::to_string(i) + "/32"});
    sv.EnsureBFDPeers("ovlA", specA(peers));
    EXPECT_EQ(sv.Status()["ovlA"].size(), 200u);
    EXPECT_EQ(threadCount(), before + 1);
    std::this_thread::sleep_for(400ms);
    // Stop logs once for the interface and once per session, and the thread count falling back to
    // its start shows that the loop thread was joined.
    sv.StopBFDInterface("ovlA");
    EXPECT_EQ(log->count("bfd stop: if=ovlA"), 1u);
    EXPECT_EQ(log->count("bfd stop: ovlA|"), 200u);
    EXPECT_EQ(threadCount(), before);
    EXPECT_FALSE(sv.Status().contains("ovlA"));
}

}  // namespace
}  // namespace vantra::bfd::testing
