// The exchange between two real ends over a veth pair in namespaces of the test's own: what
// goes on the wire, which packets count, detection time of silence and of one-way loss, and the
// routes it moves.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "bfd/packet.h"
#include "net/peer_routes.h"
#include "bfd/testing/pair.h"

namespace vantra::bfd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Routes = std::map<std::string, uint32_t>;

// Notes when the last BFD packet from one address arrived on a link of the test's namespace.
class LastPacketFrom {
  public:
    LastPacketFrom(const char* ifname, const char* source) {
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        sockaddr_ll sa{};
        sa.sll_family = AF_PACKET;
        sa.sll_protocol = htons(ETH_P_IP);
        sa.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        inet_pton(AF_INET, source, &source_);
        thread_ = std::thread([this] { run(); });
    }
    ~LastPacketFrom() {
        done_ = true;
        thread_.join();
        close(fd_);
    }
    std::optional<Clock::time_point> last() {
        std::lock_guard lock(mu_);
        return last_;
    }

  private:
    void run() {
        uint8_t buf[256];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            Clock::time_point at = Clock::now();
            if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
            iphdr ip;
            std::memcpy(&ip, buf, sizeof ip);
            udphdr udp;
            std::memcpy(&udp, buf + ip.ihl * 4, sizeof udp);
            if (ip.protocol != IPPROTO_UDP || ip.saddr != source_ || ntohs(udp.dest) != 3790)
                continue;
            std::lock_guard lock(mu_);
            last_ = at;
        }
    }

    int fd_ = -1;
    in_addr_t source_ = 0;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::optional<Clock::time_point> last_;
    std::thread thread_;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST_F(BfdPairTest, SilentPeerLosesItsNetworksAndGetsThemBack) {
    specs::Peers peers{{"peerB", peerB()}};
    ASSERT_FALSE(net::addRoutesFromPeers("ovlA", peers, 20));
    const Routes all{{"10.9.0.2/32", 20}, {"192.168.50.0/24", 20}};
    ASSERT_EQ(routesA(), all);
    startB();
    sv.EnsureBFDPeers("ovlA", specA(peers));
    ASSERT_TRUE(log->waitFor("bfd start: if=ovlA peer=peerB local=10.9.0.1 remote=10.9.0.2", 1s));

    LastPacketFrom watch("ovlA", "10.9.0.2");
    // Longer than a start's grace: only packets arriving both ways keep both ends up.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(log->count("bfd down"), 0u) << log->all();
    EXPECT_TRUE(sv.Status()["ovlA"]["peerB"].up);
    EXPECT_FALSE(sv.BFDHasDown("ovlA"));

    sv.StopBFDInterface("ovlB");
    std::optional<LogCapture::Line> down =
        log->waitFor("bfd down: if=ovlA peer=peerB remote=10.9.0.2", 2s);
    ASSERT_TRUE(down) << log->all();
    std::optional<Clock::time_point> last = watch.last();
    ASSERT_TRUE(last);
    EXPECT_GE(seconds(down->at - *last), 0.9);
    EXPECT_LE(seconds(down->at - *last), 1.3);

    // The data route goes, the host route BFD itself needs stays.
    EXPECT_EQ(waitRoutesA({{"10.9.0.2/32", 20}}, 1s), (Routes{{"10.9.0.2/32", 20}}));
    EXPECT_TRUE(sv.BFDHasDown("ovlA"));
    SessionStatus downStatus = sv.Status()["ovlA"]["peerB"];
    EXPECT_FALSE(downStatus.up);
    EXPECT_EQ(downStatus.remote, "10.9.0.2");
    // Down since the moment it went down, on the wall clock.
    auto downWall = std::chrono::system_clock::now() - (Clock::now() - down->at);
    EXPECT_LE(std::chrono::abs(downStatus.since.instant() - downWall), 100ms)
        << orso::format_rfc3339nano(downStatus.since);
    EXPECT_TRUE(sv.FilterPeersByBFD("ovlA", peers).empty());
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log->count("bfd down: if=ovlA"), 1u) << log->all();

    startB();
    ASSERT_TRUE(log->waitFor("bfd up: if=ovlA peer=peerB remote=10.9.0.2", 2s)) << log->all();
    EXPECT_EQ(waitRoutesA(all, 1s), all);
    EXPECT_FALSE(sv.BFDHasDown("ovlA"));
    EXPECT_EQ(sv.FilterPeersByBFD("ovlA", peers), peers);
    EXPECT_EQ(log->count("bfd up: restore routes"), 0u) << log->all();
}

// One direction of the tunnel loses BFD's packets (a firewall in the namespace of the end that
// no longer hears). The end that still hears learns it from the other's packets: both ends go
// down, stay down while the loss lasts, and come back when it ends.
class OneWayLossTest : public BfdPairTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The rule, in the namespace that drops, for iptables' -I or -D.
    void firewall(const char* op) {
        bool inB = GetParam();
        std::string from = inB ? "10.9.0.1" : "10.9.0.2";
        std::vector<std::string> argv{"iptables", "-w", op, "INPUT", "-s", from};
        argv.insert(argv.end(), {"-p", "udp", "--dport", "3790", "-j", "DROP"});
        if (inB) argv.insert(argv.begin(), {"ip", "netns", "exec", nsB});
        Run(argv);
    }
};

TEST_P(OneWayLossTest, BothEndsGoDownAndComeBack) {
    specs::Peers peers{{"peerB", peerB()}};
    ASSERT_FALSE(net::addRoutesFromPeers("ovlA", peers, 20));
    const Routes all{{"10.9.0.2/32", 20}, {"192.168.50.0/24", 20}};
    startB();
    sv.EnsureBFDPeers("ovlA", specA(peers));
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(log->count("bfd down"), 0u) << log->all();

    firewall("-I");
    Clock::time_point cut = Clock::now();
    std::optional<LogCapture::Line> down =
        log->waitFor("bfd down: if=ovlA peer=peerB remote=10.9.0.2", 2s);
    ASSERT_TRUE(down) << log->all();
    std::cout << "[ measured ] ovlA down " << seconds(down->at - cut) << " s after the cut\n";
    EXPECT_TRUE(log->waitFor("bfd down: if=ovlB peer=peerA remote=10.9.0.1", 2s)) << log->all();
    EXPECT_EQ(waitRoutesA({{"10.9.0.2/32", 20}}, 1s), (Routes{{"10.9.0.2/32", 20}}));
    // The end that still hears keeps hearing a peer that says it hears nothing: still down.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(log->count("bfd down"), 2u) << log->all();
    EXPECT_EQ(log->count("bfd up"), 0u) << log->all();
    EXPECT_FALSE(sv.Status()["ovlA"]["peerB"].up);
    EXPECT_FALSE(sv.Status()["ovlB"]["peerA"].up);
    EXPECT_TRUE(sv.BFDHasDown("ovlA"));

    firewall("-D");
    EXPECT_TRUE(log->waitFor("bfd up: if=ovlA peer=peerB remote=10.9.0.2", 2s)) << log->all();
    EXPECT_TRUE(log->waitFor("bfd up: if=ovlB peer=peerA remote=10.9.0.1", 2s)) << log->all();
    EXPECT_EQ(waitRoutesA(all, 1s), all);
    EXPECT_FALSE(sv.BFDHasDown("ovlA"));
}

INSTANTIATE_TEST_SUITE_P(Direction, OneWayLossTest, ::testing::Values(true, false),
                         [](const auto& param) {
                             return param.param ? "BStopsHearingA" : "AStopsHearingB";
                         });

// The bytes on the wire as a peer driven by hand takes the session through the exchange: what
// each state sends, which packets count, and a peer that is an older vantrad.
TEST_F(BfdPairTest, ExchangeWithAPeerDrivenByHand) {
    Run({"ip", "-n", nsB, "addr", "add", "10.9.0.3/24", "dev", "ovlB"});
    int onPeer = udpInB("10.9.0.2", 3790);
    int otherPort = udpInB("10.9.0.2", 40000);  // the source port is not checked
    int stranger = udpInB("10.9.0.3", 3790);
    sv.EnsureBFDPeers("ovlA", specA({{"peerB", peerB()}}));
    const uint32_t theirs = 0x0B0B0B0B;
    auto peerSays = [&](int fd, uint8_t state, uint32_t yourDisc, uint32_t myDisc = 0x0B0B0B0B) {
        ControlBytes b = buildControl(bfdConfig{}, state, kDiagNone, myDisc, yourDisc);
        sendTo(fd, std::vector<uint8_t>(b.begin(), b.end()), "10.9.0.1", 3790);
    };
    // The first four bytes and Your Discriminator of the session's next packet.
    auto next = [&] {
        std::optional<std::vector<uint8_t>> b = fresh(onPeer);
        if (!b || b->size() != 24) return std::pair<std::vector<uint8_t>, uint32_t>{};
        auto p = parseBfdControl(*b);
        EXPECT_TRUE(p) << p.error().message();
        if (!p) return std::pair<std::vector<uint8_t>, uint32_t>{};
        return std::pair{std::vector<uint8_t>(b->begin(), b->begin() + 4), p->YourDiscriminator};
    };
    using Head = std::vector<uint8_t>;

    // Down, knowing no peer, from port 3790 of the local address, with its timers.
    sockaddr_in from{};
    std::optional<std::vector<uint8_t>> first = recvFrom(onPeer, 1s, &from);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 24u);
    EXPECT_EQ(Head(first->begin(), first->begin() + 4), (Head{0x20, 0x40, 3, 24}));
    EXPECT_EQ(std::vector<uint8_t>(first->begin() + 8, first->end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x04, 0x93, 0xE0, 0x00, 0x04, 0x93, 0xE0, 0,
                                    0, 0, 0}));
    char addr[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr), "10.9.0.1");
    EXPECT_EQ(ntohs(from.sin_port), 3790);
    auto firstPacket = parseBfdControl(*first);
    ASSERT_TRUE(firstPacket) << firstPacket.error().message();
    const uint32_t ours = firstPacket->MyDiscriminator;
    ASSERT_NE(ours, 0u);

    // A peer that hears us (Init) makes it Up, echoing the peer.
    peerSays(otherPort, kStateInit, ours);
    EXPECT_EQ(next(), std::pair(Head{0x20, 0xC0, 3, 24}, theirs));
    EXPECT_TRUE(sv.Status()["ovlA"]["peerB"].up);

    // The peer says it no longer hears us: down at once, not a detection time later, with
    // "neighbor signaled session down"; Init while the peer's Down goes on.
    peerSays(otherPort, kStateDown, ours);
    EXPECT_TRUE(log->waitFor("bfd down: if=ovlA peer=peerB remote=10.9.0.2", 500ms)) << log->all();
    for (int i = 0; i < 15; ++i) {
        peerSays(otherPort, kStateDown, ours);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(next(), std::pair(Head{0x23, 0x80, 3, 24}, theirs));
    EXPECT_FALSE(sv.Status()["ovlA"]["peerB"].up);

    // Packets that do not count let the detection time run out: Down for "time expired",
    // the peer forgotten. A wrong length, another session's discriminator, a stranger.
    const uint32_t another = ours == 7 ? 8 : 7;
    auto end = Clock::now() + 1500ms;
    while (Clock::now() < end) {
        ControlBytes b = buildControl(bfdConfig{}, kStateUp, kDiagNone, theirs, ours);
        std::vector<uint8_t> wrongLength(b.begin(), b.end());
        wrongLength[3] = 25;
        sendTo(otherPort, wrongLength, "10.9.0.1", 3790);
        peerSays(otherPort, kStateUp, another);
        peerSays(stranger, kStateUp, ours);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(next(), std::pair(Head{0x21, 0x40, 3, 24}, uint32_t{0}));
    EXPECT_EQ(log->count("bfd up"), 0u) << log->all();

    // An older vantrad says Up whenever it hears us, without our discriminator: up again.
    peerSays(onPeer, kStateUp, 0, 0x0C0C0C0C);
    EXPECT_TRUE(log->waitFor("bfd up: if=ovlA peer=peerB remote=10.9.0.2", 1s)) << log->all();
    EXPECT_EQ(next(), std::pair(Head{0x20, 0xC0, 3, 24}, uint32_t{0x0C0C0C0C}));
    EXPECT_EQ(log->count("bfd down"), 1u) << log->all();
    for (int fd : {onPeer, otherPort, stranger}) close(fd);
}

TEST_F(BfdPairTest, FailedRestoreIsLoggedAndTheSessionStaysUp) {
    int otherPort = udpInB("10.9.0.2", 40000);
    sv.EnsureBFDPeers("ovlA", specA({{"peerB", peer({"10.9.0.2/32", "bogus"})}}));
    ASSERT_TRUE(log->waitFor("bfd down: if=ovlA peer=peerB", 2500ms)) << log->all();
    // What an older vantrad that hears us says.
    ControlBytes good = buildControl(bfdConfig{}, kStateUp, kDiagNone, 1, 0);
    sendTo(otherPort, std::vector<uint8_t>(good.begin(), good.end()), "10.9.0.1", 3790);
    EXPECT_TRUE(
        log->waitFor("bfd up: restore routes if=ovlA peer=peerB err=route parse \"bogus\": "
                     "invalid CIDR address: bogus",
                     1s))
        << log->all();
    EXPECT_TRUE(sv.Status()["ovlA"]["peerB"].up);
    EXPECT_FALSE(sv.BFDHasDown("ovlA"));
    close(otherPort);
}

TEST_F(BfdPairTest, FailedSendIsLoggedAndTheOtherSessionsStillSend) {
    int onPeer = udpInB("10.9.0.2", 3790);
    // The firewall refuses packets to 172.16.0.2 (a socket bound to its device takes any
    // address without a route as on the link, so a missing route fails nothing). "far" sorts
    // first, so its failure heads the batch.
    Run({"iptables", "-w", "-A", "OUTPUT", "-d", "172.16.0.2", "-j", "DROP"});
    sv.EnsureBFDPeers("ovlA", specA({{"far", peer({"172.16.0.2/32"})}, {"peerB", peerB()}}));
    EXPECT_TRUE(
        log->waitFor("bfd send if=ovlA peer=far: write udp 10.9.0.1:3790->172.16.0.2:3790: "
                     "operation not permitted",
                     1s))
        << log->all();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fresh(onPeer)) << i;
    EXPECT_EQ(log->count("bfd send if=ovlA peer=peerB"), 0u) << log->all();
    close(onPeer);
}

TEST_F(BfdPairTest, LocalAddressChangeReplacesTheInterfaceBFD) {
    int onPeer = udpInB("10.9.0.2", 3790);
    specs::Peers peers{{"peerB", peerB()}};
    sv.EnsureBFDPeers("ovlA", specA(peers));
    sockaddr_in from{};
    ASSERT_TRUE(fresh(onPeer, &from));
    char addr[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr), "10.9.0.1");

    Run({"ip", "addr", "add", "10.9.0.11/24", "dev", "ovlA"});
    sv.EnsureBFDPeers("ovlA", specA(peers, "10.9.0.11/24"));
    EXPECT_EQ(log->count("bfd stop: ovlA|peerB"), 1u) << log->all();
    EXPECT_EQ(log->count("bfd start: if=ovlA peer=peerB local=10.9.0.11 remote=10.9.0.2"), 1u)
        << log->all();
    // Only the new socket sends now.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fresh(onPeer, &from)) << i;
        EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr), "10.9.0.11");
        EXPECT_EQ(ntohs(from.sin_port), 3790);
    }
    close(onPeer);
}

// A link deleted and created again under its name (a repair) has a new device index: the socket
// tied to the old device would hear and send nothing, so the interface's BFD is replaced.
TEST_F(BfdPairTest, RecreatedLinkGetsANewSocket) {
    int onPeer = udpInB("10.9.0.2", 3790);
    specs::Peers peers{{"peerB", peerB()}};
    sv.EnsureBFDPeers("ovlA", specA(peers));
    ASSERT_TRUE(fresh(onPeer));

    Run({"ip", "link", "del", "ovlA"});
    linkPair();
    sv.EnsureBFDPeers("ovlA", specA(peers));
    EXPECT_EQ(log->count("bfd stop: ovlA|peerB"), 1u) << log->all();
    EXPECT_EQ(log->count("bfd start: if=ovlA peer=peerB local=10.9.0.1 remote=10.9.0.2"), 2u)
        << log->all();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fresh(onPeer)) << i;
    sv.EnsureBFDPeers("ovlA", specA(peers));
    EXPECT_EQ(log->count("bfd stop: ovlA|peerB"), 1u) << "an unchanged link keeps its BFD";
    close(onPeer);
}

// The number of this process's threads called name.
size_t threadsNamed(const std::string& name) {
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        n += comm == name;
    }
    return n;
}

// The interfaces of a namespace share its one event loop, and one of them stopping leaves the
// exchange of the other going.
TEST_F(BfdPairTest, InterfacesOfANamespaceShareItsLoop) {
    Run({"ip", "link", "add", "ovlA2", "type", "veth", "peer", "name", "ovlB2", "netns", nsB});
    Run({"ip", "addr", "add", "10.9.1.1/24", "dev", "ovlA2"});
    Run({"ip", "link", "set", "ovlA2", "up"});
    Run({"ip", "-n", nsB, "addr", "add", "10.9.1.2/24", "dev", "ovlB2"});
    Run({"ip", "-n", nsB, "link", "set", "ovlB2", "up"});
    startB();
    specs::InterfaceSpec b2;
    b2.Name = "ovlB2";
    b2.Addresses = {"10.9.1.2/24"};
    b2.Peers = {{"peerA2", peer({"10.9.1.1/32"})}};
    inB([&] { sv.EnsureBFDPeers("ovlB2", b2); });
    sv.EnsureBFDPeers("ovlA", specA({{"peerB", peerB()}}));
    specs::InterfaceSpec a2 = specA({{"peerB2", peer({"10.9.1.2/32"})}}, "10.9.1.1/24");
    a2.Name = "ovlA2";
    sv.EnsureBFDPeers("ovlA2", a2);

    auto bothUp = [&] {
        auto st = sv.Status();
        return st["ovlA"]["peerB"].up && st["ovlA2"]["peerB2"].up;
    };
    for (auto end = Clock::now() + 5s; !bothUp() && Clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(bothUp()) << log->all();
    // Sessions start up, so the loops may not have named their threads yet.
    for (auto end = Clock::now() + 2s; threadsNamed("bfd") < 2 && Clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(threadsNamed("bfd"), 2u) << "one loop for each of the two namespaces";

    sv.StopBFDInterface("ovlA2");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(log->count("bfd down: if=ovlA "), 0u) << log->all();
    EXPECT_TRUE(sv.Status()["ovlA"]["peerB"].up);
    inB([&] { sv.StopBFDInterface("ovlB2"); });
}

}  // namespace
}  // namespace vantra::bfd::testing
