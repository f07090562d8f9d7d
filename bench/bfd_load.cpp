// BFD of one interface with 2000 peers: CPU share of one core, threads, all sessions up, and the
// time each session takes to see its peer go. The far end is a second network namespace behind a
// veth pair that owns 10.200.0.0/21 (a local route) and answers every packet from the address it
// was sent to: each session hears its own packets back, which the three-way handshake takes like
// a peer's (Down, then Init and Up echoing its own discriminator). Reference: the same packets at
// the same rate sent and received bare, with sendmmsg and recvmmsg from one thread in batches of
// 64, about the least any implementation has to spend.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "bfd/bfd.h"
#include "env.h"
#include "orso/format.h"

namespace vantra::bench {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "bfa0";
constexpr int kSessions = 2000;
constexpr uint16_t kPort = 3790;
constexpr auto kInterval = 300ms;
constexpr auto kMeasure = 10s;
constexpr int kWindows = 3;  // measurements of kMeasure each; the median is reported
constexpr size_t kBatch = 64;
constexpr uint32_t kRemoteBase = 0x0ac80000;  // 10.200.0.0; peer n (1..2000) is base + n
constexpr uint32_t kLocal = 0x0ac90001;       // 10.201.0.1

int64_t monoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process's CPU time while fn runs, as a share of one core; the main thread only waits, so
// it is what the threads doing the work spent.
template <class Fn>
double cpuShare(Fn fn) {
    double cpu0 = processCpuSeconds();
    Clock::time_point t0 = Clock::now();
    fn();
    return (processCpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

int threads() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

sockaddr_in inet(uint32_t host, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(host);
    sa.sin_port = htons(port);
    return sa;
}

// The far end, in its own network namespace: answers each packet with itself, from the address
// it was sent to, until a byte arrives on control; then writes the time of its last answer to
// each peer (index n, monotonic nanoseconds) to report and ends.
[[noreturn]] void reflect(int control, int report) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in any = inet(INADDR_ANY, kPort);
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        Fail(std::string("reflector socket: ") + std::strerror(errno));
    std::vector<int64_t> last(kSessions + 1, 0);
    std::array<std::array<uint8_t, 128>, kBatch> bufs;
    std::array<sockaddr_in, kBatch> from;
    std::array<iovec, kBatch> iov;
    std::array<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>, kBatch> ctl;
    std::array<mmsghdr, kBatch> msgs;
    pollfd pfd[2] = {{fd, POLLIN, 0}, {control, POLLIN, 0}};
    while (poll(pfd, 2, -1) >= 0 && !(pfd[1].revents & (POLLIN | POLLHUP))) {
        for (size_t i = 0; i < kBatch; ++i) {
            iov[i] = {bufs[i].data(), bufs[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = ctl[i].data();
            msgs[i].msg_hdr.msg_controllen = ctl[i].size();
        }
        int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) continue;
        std::vector<uint32_t> peers;
        for (int i = 0; i < n; ++i) {
            // The answer leaves from the address the packet was sent to.
            msghdr& h = msgs[i].msg_hdr;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            if (!c || c->cmsg_type != IP_PKTINFO) continue;
            auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
            info->ipi_spec_dst = info->ipi_addr;
            info->ipi_ifindex = 0;
            iov[i].iov_len = msgs[i].msg_len;
            h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            peers.push_back(ntohl(info->ipi_addr.s_addr) - kRemoteBase);
        }
        // Taken before the answers leave, so that a detection time is never read short.
        int64_t now = monoNs();
        sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
        for (uint32_t p : peers)
            if (p < last.size()) last[p] = now;
    }
    ssize_t size = static_cast<ssize_t>(last.size() * sizeof last[0]);
    _exit(write(report, last.data(), static_cast<size_t>(size)) == size ? 0 : 1);
}

struct Reflector {
    pid_t pid = -1;
    int control = -1;  // write one byte: start; another: stop and report
    int report = -1;
};

// Forks the far end into a network namespace of its own and wires both ends with a veth pair.
Reflector startReflector() {
    int ctl[2], rep[2], ready[2];
    if (pipe2(ctl, O_CLOEXEC) || pipe2(rep, O_CLOEXEC) || pipe2(ready, O_CLOEXEC)) Fail("pipe");
    pid_t pid = fork();
    if (pid < 0) Fail("fork");
    char b = 0;
    if (pid == 0) {
        // Ends with the benchmark, however that ends.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || unshare(CLONE_NEWNET) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1 || read(ctl[0], &b, 1) != 1) _exit(1);
        reflect(ctl[0], rep[1]);
    }
    close(ctl[0]);
    close(rep[1]);
    close(ready[1]);
    if (read(ready[0], &b, 1) != 1) Fail("reflector did not start");
    close(ready[0]);
    std::string ns = std::to_string(pid);
    MustRun({"ip", "link", "add", kName, "type", "veth", "peer", "name", "bfb0", "netns", ns});
    MustRun({"ip", "addr", "add", "10.201.0.1/24", "dev", kName});
    MustRun({"ip", "link", "set", kName, "up"});
    MustRun({"ip", "route", "add", "10.200.0.0/21", "via", "10.201.0.2"});
    auto far = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"nsenter", "-t", ns, "-n"});
        MustRun(argv);
    };
    far({"ip", "link", "set", "lo", "up"});
    far({"ip", "addr", "add", "10.201.0.2/24", "dev", "bfb0"});
    far({"ip", "link", "set", "bfb0", "up"});
    // Every peer address is local there, without 2000 address entries.
    far({"ip", "route", "add", "local", "10.200.0.0/21", "dev", "lo"});
    if (write(ctl[1], "g", 1) != 1) Fail("reflector start");
    return {pid, ctl[1], rep[0]};
}

std::vector<int64_t> stopReflector(const Reflector& r) {
    if (write(r.control, "s", 1) != 1) Fail("reflector stop");
    std::vector<int64_t> last(kSessions + 1, 0);
    size_t want = last.size() * sizeof last[0], got = 0;
    auto* p = reinterpret_cast<char*>(last.data());
    for (ssize_t n; got < want && (n = read(r.report, p + got, want - got)) > 0;)
        got += static_cast<size_t>(n);
    waitpid(r.pid, nullptr, 0);
    if (got != want) Fail("reflector report");
    return last;
}

// The reference: one packet to each peer every interval with sendmmsg, the answers read with
// recvmmsg. Returns the answers received.
size_t bareTraffic(std::chrono::steady_clock::duration length) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = inet(kLocal, kPort);
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kName, sizeof kName);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        Fail(std::string("reference socket: ") + std::strerror(errno));
    std::array<uint8_t, 24> packet{0x20, 0xc0, 3, 24};
    std::vector<sockaddr_in> to(kSessions);
    std::vector<iovec> iov(kSessions, {packet.data(), packet.size()});
    std::vector<mmsghdr> out(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        to[i] = inet(kRemoteBase + static_cast<uint32_t>(i) + 1, kPort);
        out[i] = {};
        out[i].msg_hdr.msg_name = &to[i];
        out[i].msg_hdr.msg_namelen = sizeof to[i];
        out[i].msg_hdr.msg_iov = &iov[i];
        out[i].msg_hdr.msg_iovlen = 1;
    }
    std::array<std::array<uint8_t, 128>, kBatch> bufs;
    std::array<iovec, kBatch> in_iov;
    std::array<mmsghdr, kBatch> in;
    for (size_t i = 0; i < kBatch; ++i) {
        in_iov[i] = {bufs[i].data(), bufs[i].size()};
        in[i] = {};
        in[i].msg_hdr.msg_iov = &in_iov[i];
        in[i].msg_hdr.msg_iovlen = 1;
    }
    // Batches spread evenly over the interval: a burst of all 2000 would overrun the kernel's
    // per-CPU backlog behind the veth pair and lose most packets.
    const int batches = (kSessions + static_cast<int>(kBatch) - 1) / static_cast<int>(kBatch);
    const auto step = std::chrono::duration_cast<Clock::duration>(kInterval) / batches;
    size_t answers = 0;
    pollfd pfd{fd, POLLIN, 0};
    auto end = Clock::now() + length;
    int next = 0;
    for (auto tick = Clock::now(); tick < end; tick += step) {
        int count = std::min(static_cast<int>(kBatch), kSessions - next);
        for (int sent = 0; sent < count;) {
            int n = sendmmsg(fd, out.data() + next + sent, static_cast<unsigned>(count - sent), 0);
            if (n <= 0) Fail(std::string("reference send: ") + std::strerror(errno));
            sent += n;
        }
        next = (next + count) % kSessions;
        while (Clock::now() < tick + step) {
            int wait = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(tick + step - Clock::now()).count());
            if (poll(&pfd, 1, wait) <= 0) continue;
            int n = recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n > 0) answers += static_cast<size_t>(n);
        }
    }
    close(fd);
    return answers;
}

specs::InterfaceSpec bfdInterface() {
    specs::InterfaceSpec s;
    s.Name = kName;
    s.Addresses = {"10.201.0.1/24"};
    for (int n = 1; n <= kSessions; ++n) {
        uint32_t a = kRemoteBase + static_cast<uint32_t>(n);
        specs::NetworkPeerSpec p;
        p.PublicKey = "unused";
        p.AllowedIPs = {orso::format("10.200.%d.%d/32", (a >> 8) & 255, a & 255)};
        s.Peers[orso::format("peer%04d", n)] = p;
    }
    return s;
}

// Peer key "peerNNNN" to its index n.
int peerIndex(const std::string& key) {
    return std::stoi(key.substr(4));
}

int upCount(const bfd::Supervisor& sv) {
    int up = 0;
    auto status = sv.Status();
    for (const auto& [key, s] : status[kName]) up += s.up;
    return up;
}

int run() {
    EnterPrivateNamespaces();
    Reflector far = startReflector();

    // Reference first, while nothing else uses the port.
    std::vector<double> refShares;
    for (int i = 0; i < kWindows; ++i) {
        size_t answers = 0;
        refShares.push_back(cpuShare([&] { answers = bareTraffic(kMeasure); }));
        size_t sent = static_cast<size_t>(kSessions) * static_cast<size_t>(kMeasure / kInterval);
        if (answers < sent * 9 / 10)
            Fail(orso::format("reference: %d answers to %d packets", answers, sent));
    }

    int before = threads();
    bfd::Supervisor sv;
    sv.EnsureBFDPeers(kName, bfdInterface());
    int bfdThreads = threads() - before;
    // Sessions start up; still up after three intervals means their peers answered.
    std::this_thread::sleep_for(2s);
    int up = upCount(sv);
    std::vector<double> shares;
    for (int i = 0; i < kWindows; ++i) {
        shares.push_back(cpuShare([] { std::this_thread::sleep_for(kMeasure); }));
        up = std::min(up, upCount(sv));
    }
    double share = Median(shares), refShare = Median(refShares);

    // Cut the far end; each session's detection time runs from its peer's last answer.
    std::vector<int64_t> lastAnswer = stopReflector(far);
    std::map<int, int64_t> downAt;
    for (auto end = Clock::now() + 3s; Clock::now() < end && downAt.size() < kSessions;) {
        int64_t now = monoNs();
        auto status = sv.Status();
        for (const auto& [key, s] : status[kName])
            if (!s.up) downAt.emplace(peerIndex(key), now);
        std::this_thread::sleep_for(2ms);
    }
    std::vector<double> detect;
    for (const auto& [n, at] : downAt)
        detect.push_back(static_cast<double>(at - lastAnswer[n]) / 1e6);
    std::sort(detect.begin(), detect.end());
    sv.StopBFDInterface(kName);
    double lo = detect.empty() ? 0 : detect.front(), hi = detect.empty() ? 0 : detect.back();
    int inRange = static_cast<int>(std::count_if(
        detect.begin(), detect.end(), [](double ms) { return ms >= 900 && ms <= 1300; }));

    Print({"BFD 2000 sessions: CPU of one core", share * 100, refShare * 100, "%", "<= 5 %",
           share <= 0.05,
           "median of 3 x 10 s; reference: the same packets bare (sendmmsg/recvmmsg, 1 thread)"});
    Print({"BFD 2000 sessions: threads", static_cast<double>(bfdThreads), 1, "threads", "<= 4",
           bfdThreads <= 4, "threads the BFD started; reference: the bare loop's one"});
    Print({"BFD 2000 sessions: sessions up", static_cast<double>(up), kSessions, "sessions",
           "all 2000", up == kSessions, "the fewest up at 2 s and after each 10-s window"});
    Print({"BFD 2000 sessions: loss detection (slowest)", hi, 1200, "ms", "each 900-1300 ms",
           inRange == kSessions,
           orso::format("%d of %d detected within 0.9-1.3 s; fastest %d ms, median %d ms; "
                        "reference: 3 x 300 ms + one 300-ms tick",
                        inRange, kSessions, std::lround(lo), std::lround(Median(detect)))});
    return 0;
}

}  // namespace
}  // namespace vantra::bench

int main() {
    return vantra::bench::run();
}
