/*
 * Builds a two-namespace veth fixture for BFD tests. SetUp creates namespace B, links ovlA in the
 * test's namespace to ovlB in B, opens B's namespace file and starts a log capture. inB uses that
 * namespace file to run code on a thread moved into B, and startB and udpInB build on it. routesA
 * and waitRoutesA read ovlA's routes that carry a metric. TearDown stops both interfaces' BFD
 * before it drops the capture and deletes B. The free functions receive one datagram with a poll
 * timeout, drain stale datagrams, or send to an address and port.
 */
#include "bfd/testing/pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "net/link.h"
#include "net/route.h"
#include "orso/process.h"

namespace vantra::bfd::testing {

using namespace std::chrono_literals;

void BfdPairTest::SetUp() {
    NetnsTest::SetUp();
    // The namespace's name lives in this test's private /run; unique anyway.
    nsB = "bfdB" + std::to_string(getpid());
    Run({"ip", "netns", "add", nsB});
    Run({"ip", "-n", nsB, "link", "set", "lo", "up"});
    linkPair();
    // This namespace file is the handle that setns in inB needs. If the ASSERT fails, SetUp
    // returns with nsBFd still -1, and TearDown skips closing it.
    nsBFd = open(("/run/netns/" + nsB).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsBFd, 0) << std::strerror(errno);
    log.emplace();
}

void BfdPairTest::linkPair() {
    Run({"ip", "link", "add", "ovlA", "type", "veth", "peer", "name", "ovlB", "netns", nsB});
    Run({"ip", "addr", "add", "10.9.0.1/24", "dev", "ovlA"});
    Run({"ip", "link", "set", "ovlA", "up"});
    Run({"ip", "-n", nsB, "addr", "add", "10.9.0.2/24", "dev", "ovlB"});
    Run({"ip", "-n", nsB, "link", "set", "ovlB", "up"});
}

void BfdPairTest::TearDown() {
    // Both sessions stop before the capture is dropped and namespace B is deleted, so none is
    // still running when its link or the log goes away.
    sv.StopBFDInterface("ovlA");
    sv.StopBFDInterface("ovlB");
    log.reset();
    if (nsBFd >= 0) close(nsBFd);
    // nsB is still empty only if the base SetUp failed before a name was chosen; then there is no
    // namespace to delete.
    if (!nsB.empty()) {
        // EXPECT rather than ASSERT, so a failed delete is reported but teardown still finishes.
        EXPECT_TRUE(orso::run_program({"ip", "netns", "del", nsB}).ok()) << nsB;
    }
}

void BfdPairTest::inB(const std::function<void()>& fn) {
    // Capturing by reference holds because the thread is joined before inB returns. setns affects
    // only the calling thread, so the test thread stays in side A.
    std::thread t([&] {
        if (setns(nsBFd, CLONE_NEWNET) != 0) {
            // fn is not run at all; ADD_FAILURE marks the test failed but lets it go on.
            ADD_FAILURE() << "setns: " << std::strerror(errno);
            return;
        }
        fn();
    });
    t.join();
}

specs::InterfaceSpec BfdPairTest::specA(specs::Peers peers, std::string address) {
    specs::InterfaceSpec s;
    s.Name = "ovlA";
    s.Addresses = {std::move(address)};
    s.Peers = std::move(peers);
    s.Metric = 20;
    return s;
}

specs::NetworkPeerSpec BfdPairTest::peer(std::vector<std::string> allowedIPs) {
    specs::NetworkPeerSpec p;
    p.AllowedIPs = std::move(allowedIPs);
    return p;
}

void BfdPairTest::startB() {
    specs::InterfaceSpec s;
    s.Name = "ovlB";
    s.Addresses = {"10.9.0.2/24"};
    s.Peers = {{"peerA", peer({"10.9.0.1/32"})}};
    inB([&] { sv.EnsureBFDPeers("ovlB", s); });
}

std::map<std::string, uint32_t> BfdPairTest::routesA() {
    std::map<std::string, uint32_t> out;
    auto link = net::LinkByName("ovlA");
    // A missing link and a failed listing both give an empty map, which waitRoutesA compares like
    // any other reading.
    if (!link) return out;
    auto rs = net::RouteList(RT_TABLE_MAIN, link->index);
    if (!rs) return out;
    for (const net::Route& r : *rs)
        if (r.dst && r.family == AF_INET && r.priority != 0) out[r.dst->String()] = r.priority;
    return out;
}

std::map<std::string, uint32_t> BfdPairTest::waitRoutesA(
    const std::map<std::string, uint32_t>& want, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::map<std::string, uint32_t> got = routesA();
    // The first reading is checked before any sleep, so a state that already matches returns at
    // once. A 1s timeout allows about 50 readings.
    while (got != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        got = routesA();
    }
    return got;
}

int BfdPairTest::udpInB(const std::string& address, uint16_t port) {
    int fd = -1;
    inB([&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        // When socket fails, bind is skipped. The failure is recorded, and the -1 is still
        // returned.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            ADD_FAILURE() << "bind " << address << ":" << port << ": " << std::strerror(errno);
    });
    return fd;
}

std::optional<std::vector<uint8_t>> recvFrom(int fd, std::chrono::milliseconds timeout,
                                             sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error, and both give nullopt. A 0ms timeout makes this a
    // check that never waits.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buf(512);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (from) *from = sa;
    return buf;
}

std::optional<std::vector<uint8_t>> fresh(int fd, sockaddr_in* from) {
    // Each zero-timeout call consumes one queued datagram. The loop ends when the queue is empty,
    // so the 1s wait returns one that arrives afterwards.
    while (recvFrom(fd, 0ms)) {
    }
    return recvFrom(fd, 1s, from);
}

void sendTo(int fd, const std::vector<uint8_t>& bytes, const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // The ASSERT leaves only sendTo on failure; the calling test goes on, marked failed.
    ASSERT_EQ(
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
        static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
}

}  // namespace vantra::bfd::testing
