// The exchange between two real ends over a veth pair in namespaces of the test's own: what
// goes on the wire, what counts as a sign of life, detection time and the routes it moves.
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
#include <mutex>
#include <thread>

#include "bfd/packet.h"
#include "net/routes.h"
#include "pair.h"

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
    EnsureBFDPeers("ovlA", specA(peers));
    ASSERT_TRUE(log->waitFor("bfd start: if=ovlA peer=peerB local=10.9.0.1 remote=10.9.0.2", 1s));

    LastPacketFrom watch("ovlA", "10.9.0.2");
    // Longer than a detection time: only packets arriving both ways keep both ends up.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log->count("bfd down"), 0u) << log->all();
    EXPECT_TRUE(Status()["ovlA"]["peerB"].up);
    EXPECT_FALSE(BFDHasDown("ovlA"));

    StopBFDInterface("ovlB");
    std::optional<LogCapture::Line> down =
        log->waitFor("bfd down: if=ovlA peer=peerB remote=10.9.0.2", 2s);
    ASSERT_TRUE(down) << log->all();
    std::optional<Clock::time_point> last = watch.last();
    ASSERT_TRUE(last);
    EXPECT_GE(seconds(down->at - *last), 0.9);
    EXPECT_LE(seconds(down->at - *last), 1.3);

    // The data route goes, the host route BFD itself needs stays.
    EXPECT_EQ(waitRoutesA({{"10.9.0.2/32", 20}}, 1s), (Routes{{"10.9.0.2/32", 20}}));
    EXPECT_TRUE(BFDHasDown("ovlA"));
    EXPECT_FALSE(Status()["ovlA"]["peerB"].up);
    EXPECT_EQ(Status()["ovlA"]["peerB"].remote, "10.9.0.2");
    EXPECT_TRUE(FilterPeersByBFD("ovlA", peers).empty());
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log->count("bfd down: if=ovlA"), 1u) << log->all();

    startB();
    ASSERT_TRUE(log->waitFor("bfd up: if=ovlA peer=peerB remote=10.9.0.2", 2s)) << log->all();
    EXPECT_EQ(waitRoutesA(all, 1s), all);
    EXPECT_FALSE(BFDHasDown("ovlA"));
    EXPECT_EQ(FilterPeersByBFD("ovlA", peers), peers);
    EXPECT_EQ(log->count("bfd up: restore routes"), 0u) << log->all();
}

TEST_F(BfdPairTest, AnyWellFormedDatagramFromThePeerAddressCounts) {
    Run({"ip", "-n", nsB, "addr", "add", "10.9.0.3/24", "dev", "ovlB"});
    int onPeer = udpInB("10.9.0.2", 3790);
    int otherPort = udpInB("10.9.0.2", 40000);
    int stranger = udpInB("10.9.0.3", 3790);
    EnsureBFDPeers("ovlA", specA({{"peerB", peerB()}}));

    // What a session sends, from port 3790 of the local address.
    sockaddr_in from{};
    std::optional<std::vector<uint8_t>> sent = recvFrom(onPeer, 1s, &from);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(sent->begin(), sent->begin() + 4),
              (std::vector<uint8_t>{0x20, 0xC0, 3, 24}));
    EXPECT_EQ(std::vector<uint8_t>(sent->begin() + 8, sent->end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x04, 0x93, 0xE0, 0x00, 0x04, 0x93, 0xE0, 0,
                                    0, 0, 0}));
    char addr[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr), "10.9.0.1");
    EXPECT_EQ(ntohs(from.sin_port), 3790);

    // Nonsense that only gets the length byte right, from another port, keeps it up.
    std::vector<uint8_t> nonsense(24, 0xA5);
    nonsense[3] = 24;
    for (int i = 0; i < 15; ++i) {
        sendTo(otherPort, nonsense, "10.9.0.1", 3790);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(log->count("bfd down"), 0u) << log->all();

    // A wrong length byte from the peer's address and good packets from an unknown address
    // are no sign of life.
    std::vector<uint8_t> wrongLength = nonsense;
    wrongLength[3] = 25;
    ControlBytes good = buildControl(bfdConfig{}, kStateUp, kDiagNone, 1, 0);
    std::vector<uint8_t> goodBytes(good.begin(), good.end());
    auto end = Clock::now() + 2s;
    while (!log->count("bfd down: if=ovlA peer=peerB") && Clock::now() < end) {
        sendTo(otherPort, wrongLength, "10.9.0.1", 3790);
        sendTo(stranger, goodBytes, "10.9.0.1", 3790);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(log->count("bfd down: if=ovlA peer=peerB remote=10.9.0.2"), 1u) << log->all();
    std::optional<std::vector<uint8_t>> downPacket = fresh(onPeer);
    ASSERT_TRUE(downPacket);
    EXPECT_EQ((*downPacket)[1], 0x40);

    sendTo(otherPort, nonsense, "10.9.0.1", 3790);
    EXPECT_TRUE(log->waitFor("bfd up: if=ovlA peer=peerB remote=10.9.0.2", 1s)) << log->all();
    for (int fd : {onPeer, otherPort, stranger}) close(fd);
}

TEST_F(BfdPairTest, FailedRestoreIsLoggedAndTheSessionStaysUp) {
    int otherPort = udpInB("10.9.0.2", 40000);
    EnsureBFDPeers("ovlA", specA({{"peerB", peer({"10.9.0.2/32", "bogus"})}}));
    ASSERT_TRUE(log->waitFor("bfd down: if=ovlA peer=peerB", 1500ms)) << log->all();
    ControlBytes good = buildControl(bfdConfig{}, kStateUp, kDiagNone, 1, 0);
    sendTo(otherPort, std::vector<uint8_t>(good.begin(), good.end()), "10.9.0.1", 3790);
    EXPECT_TRUE(
        log->waitFor("bfd up: restore routes if=ovlA peer=peerB err=route parse \"bogus\": "
                     "invalid CIDR address: bogus",
                     1s))
        << log->all();
    EXPECT_TRUE(Status()["ovlA"]["peerB"].up);
    EXPECT_FALSE(BFDHasDown("ovlA"));
    close(otherPort);
}

TEST_F(BfdPairTest, FailedSendIsLoggedAndTheOtherSessionsStillSend) {
    int onPeer = udpInB("10.9.0.2", 3790);
    // The firewall refuses packets to 172.16.0.2 (a socket bound to its device takes any
    // address without a route as on the link, so a missing route fails nothing). "far" sorts
    // first, so its failure heads the batch.
    Run({"iptables", "-w", "-A", "OUTPUT", "-d", "172.16.0.2", "-j", "DROP"});
    EnsureBFDPeers("ovlA", specA({{"far", peer({"172.16.0.2/32"})}, {"peerB", peerB()}}));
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
    EnsureBFDPeers("ovlA", specA(peers));
    sockaddr_in from{};
    ASSERT_TRUE(fresh(onPeer, &from));
    char addr[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr), "10.9.0.1");

    Run({"ip", "addr", "add", "10.9.0.11/24", "dev", "ovlA"});
    EnsureBFDPeers("ovlA", specA(peers, "10.9.0.11/24"));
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
    EnsureBFDPeers("ovlA", specA(peers));
    ASSERT_TRUE(fresh(onPeer));

    Run({"ip", "link", "del", "ovlA"});
    linkPair();
    EnsureBFDPeers("ovlA", specA(peers));
    EXPECT_EQ(log->count("bfd stop: ovlA|peerB"), 1u) << log->all();
    EXPECT_EQ(log->count("bfd start: if=ovlA peer=peerB local=10.9.0.1 remote=10.9.0.2"), 2u)
        << log->all();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fresh(onPeer)) << i;
    EnsureBFDPeers("ovlA", specA(peers));
    EXPECT_EQ(log->count("bfd stop: ovlA|peerB"), 1u) << "an unchanged link keeps its BFD";
    close(onPeer);
}

}  // namespace
}  // namespace vantra::bfd::testing
