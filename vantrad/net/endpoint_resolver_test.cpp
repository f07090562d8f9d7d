// Name resolution of endpoints against a name server that never answers, in namespaces of the
// test's own (its /etc/resolv.conf points at a silent socket on loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.h"
#include "net/testing/netns.h"

namespace vantra::net {
namespace {

class SilentResolverTest : public testing::NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(dns, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        char tmpl[] = "/tmp/resolv.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        conf = tmpl;
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
        ASSERT_EQ(mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    }
    void TearDown() override {
        umount("/etc/resolv.conf");
        unlink(conf.c_str());
        close(dns);
    }
    int dns = -1;
    std::string conf;
};

TEST_F(SilentResolverTest, GivesUpAfterThreeSeconds) {
    auto start = std::chrono::steady_clock::now();
    auto ep = parseEndpoint("peer.example.test:51820");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ep.error().message(),
              "resolve \"peer.example.test\": lookup peer.example.test: i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    // The query did reach the name server.
    char buf[512];
    EXPECT_GT(recv(dns, buf, sizeof buf, MSG_DONTWAIT), 0);
}

// The name the first question of a DNS query asks for; empty when it is cut short.
std::string queriedName(const char* msg, size_t len) {
    std::string name;
    for (size_t i = 12; i < len && msg[i] != 0;) {
        size_t n = static_cast<unsigned char>(msg[i]);
        if (i + 1 + n > len) return "";
        if (!name.empty()) name += '.';
        name.append(msg + i + 1, n);
        i += 1 + n;
    }
    return name;
}

// Lookups that hang hold two threads at most: the later ones wait their turn and give up after
// their own three seconds without having asked.
TEST_F(SilentResolverTest, HangingLookupsHoldTwoResolversAtMost) {
    constexpr int kLookups = 5;
    std::vector<std::string> errors(kLookups);
    std::vector<std::thread> callers;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLookups; ++i) {
        callers.emplace_back([&errors, i] {
            errors[i] = parseEndpoint("peer" + std::to_string(i) + ".example.test:51820")
                            .error()
                            .message();
        });
    }
    for (auto& t : callers) t.join();
    auto took = std::chrono::steady_clock::now() - start;
    for (int i = 0; i < kLookups; ++i) {
        const std::string host = "peer" + std::to_string(i) + ".example.test";
        EXPECT_EQ(errors[i], "resolve \"" + host + "\": lookup " + host + ": i/o timeout");
    }
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    std::set<std::string> asked;
    char buf[512];
    for (ssize_t n; (n = recv(dns, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        asked.insert(queriedName(buf, static_cast<size_t>(n)));
    }
    EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace vantra::net
