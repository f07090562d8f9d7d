// The WireGuard device of an overlay interface, configured and verified against wireguard-go.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "net/testing/monitor.h"
#include "overlay/verify.h"
#include "net/wgctl.h"
#include "net/wgctl_uapi.h"
#include "net/wglink.h"
#include "overlay/wireguard.h"
#include "net/testing/netns.h"
#include "net/testing/set_recorder.h"

namespace vantra::overlay {
namespace {

using namespace std::chrono_literals;

// Each peer in a set request begins with a line "public_key=" after a newline, so counting those
// lines counts the peers; advancing past each match keeps it from being found again.
size_t peerEntries(const std::string& request) {
    size_t n = 0;
    for (size_t at = 0; (at = request.find("\npublic_key=", at)) != std::string::npos; ++at) ++n;
    return n;
}

// Each test gets a WireGuard link wgc0, run by wireguard-go and up, and a spec naming it with a
// fresh private key.
class ConfigureWGTest : public net::testing::NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
        auto opened = net::OpenWGClient();
        ASSERT_TRUE(opened) << opened.error().message();
        client = *std::move(opened);
        // Calls in this code return an error that is false on success, hence ASSERT_FALSE.
        ASSERT_FALSE(net::AddWireGuardLink("wgc0"));
        // No link-local address, whose duplicate detection would announce it later on.
        Run({"ip", "link", "set", "wgc0", "addrgenmode", "none"});
        Run({"ip", "link", "set", "wgc0", "up"});
        spec.Name = "wgc0";
        spec.PrivateKey = net::KeyString(newKey());
    }
    // Deleting the link leaves no device behind for the next test.
    void TearDown() override {
        if (auto l = net::LinkByName("wgc0")) {
            EXPECT_FALSE(net::DeleteLink(*l));
        }
    }
    net::WGKey newKey() {
        net::WGKey k;
        for (auto& b : k) b = static_cast<uint8_t>(rng());
        k[0] &= 248;  // clamped as a private key, so the device reports it back unchanged
        k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
        return k;
    }
    // On failure this records a non-fatal failure and returns an empty device, so the checks after
    // it fail rather than crash.
    net::WGDevice device() {
        auto dev = client->GetDevice("wgc0");
        EXPECT_TRUE(dev) << dev.error().message();
        return dev ? *std::move(dev) : net::WGDevice{};
    }
    static const net::WGPeer* find(const net::WGDevice& dev, const std::string& key) {
        for (const net::WGPeer& p : dev.peers)
            if (net::KeyString(p.public_key) == key) return &p;
        return nullptr;
    }
    // Sorted strings let tests compare allowed IPs whatever order the device keeps them in.
    static std::vector<std::string> allowed(const net::WGPeer& p) {
        std::vector<std::string> out;
        for (const net::Prefix& ip : p.allowed_ips) out.push_back(ip.String());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<net::WGClient> client;
    specs::InterfaceSpec spec;
    std::mt19937 rng{std::random_device{}()};
};

TEST_F(ConfigureWGTest, ConfiguresAndSecondRunChangesNothing) {
    std::string a = net::KeyString(newKey()), b = net::KeyString(newKey()),
                psk = net::KeyString(newKey());
    spec.ListenPort = 51820;
    spec.Peers["a"].PublicKey = a;
    spec.Peers["a"].PreSharedKey = psk;
    spec.Peers["a"].Endpoint = "192.0.2.1:51820";
    spec.Peers["a"].AllowedIPs = {"10.1.2.3/24", "10.9.0.2/32"};
    // 25900 ms becomes a keepalive of 25 seconds by truncation.
    spec.Peers["a"].PersistentKeepAlive = 25900ms;
    spec.Peers["b"].PublicKey = b;
    spec.Peers["b"].Endpoint = "[2001:db8::1]:51821";
    spec.Peers["b"].AllowedIPs = {"2001:db8:2::1/64"};
    ASSERT_FALSE(configureWG(spec, 0x1cb));

    net::WGDevice dev = device();
    EXPECT_EQ(net::KeyString(dev.private_key), spec.PrivateKey);
    EXPECT_EQ(dev.listen_port, 51820);
    EXPECT_EQ(dev.fwmark, 0x1cbu);
    ASSERT_EQ(dev.peers.size(), 2u);
    const net::WGPeer* pa = find(dev, a);
    ASSERT_TRUE(pa);
    EXPECT_EQ(net::KeyString(pa->preshared_key), psk);
    EXPECT_EQ(pa->endpoint->String(), "192.0.2.1:51820");
    EXPECT_EQ(pa->keepalive, 25);
    EXPECT_EQ(allowed(*pa), (std::vector<std::string>{"10.1.2.0/24", "10.9.0.2/32"}));
    const net::WGPeer* pb = find(dev, b);
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->endpoint->String(), "[2001:db8::1]:51821");
    // Peer b was given no keepalive, so the device reports 0.
    EXPECT_EQ(pb->keepalive, 0);
    EXPECT_EQ(allowed(*pb), (std::vector<std::string>{"2001:db8:2::/64"}));
    EXPECT_TRUE(VerifyWG(spec));

    // The monitor is started only before the second run, which must cause no netlink event at all.
    net::testing::NetlinkMonitor monitor;
    ASSERT_FALSE(configureWG(spec, 0x1cb));
    net::WGDevice again = device();
    EXPECT_EQ(again.listen_port, dev.listen_port);
    EXPECT_EQ(again.fwmark, dev.fwmark);
    ASSERT_EQ(again.peers.size(), dev.peers.size());
    for (const net::WGPeer& p : dev.peers) {
        const net::WGPeer* q = find(again, net::KeyString(p.public_key));
        ASSERT_TRUE(q);
        EXPECT_EQ(q->endpoint, p.endpoint);
        EXPECT_EQ(q->keepalive, p.keepalive);
        EXPECT_EQ(q->preshared_key, p.preshared_key);
        EXPECT_EQ(allowed(*q), allowed(p));
    }
    EXPECT_TRUE(monitor.Drain().empty());
}

TEST_F(ConfigureWGTest, MatchingDeviceGetsNoSetChangesGetOnlyThemselves) {
    std::string a = net::KeyString(newKey()), b = net::KeyString(newKey()),
                c = net::KeyString(newKey());
    spec.ListenPort = 51820;
    for (const auto& [name, key] : {std::pair{"a", a}, {"b", b}, {"c", c}}) {
        spec.Peers[name].PublicKey = key;
        spec.Peers[name].PreSharedKey = net::KeyString(newKey());
        spec.Peers[name].Endpoint = "192.0.2.1:51820";
        spec.Peers[name].AllowedIPs = {"10.1.2.3/24", "10.9.0.2/32"};
        spec.Peers[name].PersistentKeepAlive = 25s;
    }
    spec.Peers["a"].AllowedIPs = {"10.1.0.0/24", "2001:db8:1::/64"};
    spec.Peers["b"].AllowedIPs = {"10.2.0.0/24"};
    spec.Peers["c"].AllowedIPs = {"10.3.0.0/24", "10.3.1.0/24", "10.3.1.0/24"};
    std::optional<net::testing::SetRecorder> recording;
    net::testing::SetRecorder& recorder = recording.emplace("wgc0");
    ASSERT_TRUE(recorder.ok());

    uint32_t mark = 0x1cb;
    ASSERT_FALSE(configureWG(spec, mark));
    // The first run sends exactly one request, with all three peers in it.
    ASSERT_EQ(recorder.Sets().size(), 1u);
    EXPECT_EQ(peerEntries(recorder.Sets()[0]), 3u);
    ASSERT_FALSE(configureWG(spec, mark));
    EXPECT_EQ(recorder.Sets().size(), 1u) << "the device matches: nothing to set";

    struct Step {
        const char* name;
        std::function<void()> change;
        size_t peers;  // entries in the one set request the step causes
    };
    // Each step changes one thing and expects one request: a new endpoint sends only peer b, a
    // mark or port change sends no peer entry, and dropping c sends one entry, its removal.
    const Step steps[] = {
        {"endpoint of b", [&] { spec.Peers["b"].Endpoint = "192.0.2.7:51820"; }, 1},
        {"mark", [&] { mark = 0x1cc; }, 0},
        {"port", [&] { spec.ListenPort = 51821; }, 0},
        {"c dropped", [&] { spec.Peers.erase("c"); }, 1},
    };
    for (const Step& step : steps) {
        size_t before = recorder.Sets().size();
        step.change();
        ASSERT_FALSE(configureWG(spec, mark)) << step.name;
        std::vector<std::string> sets = recorder.Sets();
        ASSERT_EQ(sets.size(), before + 1) << step.name;
        EXPECT_EQ(peerEntries(sets.back()), step.peers) << step.name;
        // Repeating the step finds the device matching and sends nothing more.
        ASSERT_FALSE(configureWG(spec, mark)) << step.name;
        EXPECT_EQ(recorder.Sets().size(), before + 1) << step.name << ": applied once";
    }
    recording.reset();  // the device answers on its own socket again
    net::WGDevice dev = device();
    EXPECT_EQ(dev.listen_port, 51821);
    EXPECT_EQ(dev.fwmark, 0x1ccu);
    ASSERT_EQ(dev.peers.size(), 2u);
    EXPECT_EQ(find(dev, b)->endpoint->String(), "192.0.2.7:51820");
    EXPECT_EQ(find(dev, a)->endpoint->String(), "192.0.2.1:51820");
    EXPECT_FALSE(find(dev, c));
}

TEST_F(ConfigureWGTest, StalePeersGoSpecifiedPeersAreUpdated) {
    net::WGKey kept = newKey(), stale = newKey();
    // The device as an earlier run (or a hand) left it.
    net::WGConfig before;
    before.listen_port = 40000;
    before.fwmark = 0x77;
    net::WGPeerConfig pk;
    pk.public_key = kept;
    auto ip = net::ParseIP("198.51.100.9");
    ASSERT_TRUE(ip);
    net::Endpoint ep;
    ep.ip = *ip;
    ep.port = 5;
    pk.endpoint = ep;
    pk.keepalive = 9;
    pk.replace_allowed_ips = true;
    auto p = net::ParseCIDR("10.7.0.0/16");
    ASSERT_TRUE(p);
    pk.allowed_ips = {*p};
    net::WGPeerConfig ps;
    ps.public_key = stale;
    before.peers = {pk, ps};
    // Sets the device up directly through the client, so configureWG starts from peers and values
    // of its own.
    ASSERT_FALSE(client->ConfigureDevice("wgc0", before));

    // Named without endpoint, allowed IPs or keepalive: those stay as the device has them, which
    // they would not if the peer were re-created. No port and no mark: both stay too.
    spec.Peers["k"].PublicKey = net::KeyString(kept);
    // The stale peer gets a removal entry, and peer k is sent with only its key.
    ASSERT_FALSE(configureWG(spec, std::nullopt));
    net::WGDevice dev = device();
    ASSERT_EQ(dev.peers.size(), 1u);
    EXPECT_EQ(dev.peers[0].public_key, kept);
    EXPECT_EQ(dev.peers[0].endpoint, ep);
    EXPECT_EQ(dev.peers[0].keepalive, 9);
    EXPECT_EQ(allowed(dev.peers[0]), (std::vector<std::string>{"10.7.0.0/16"}));
    EXPECT_EQ(dev.listen_port, 40000);
    EXPECT_EQ(dev.fwmark, 0x77u);
    EXPECT_TRUE(VerifyWG(spec));

    // Allowed IPs given: exactly those.
    spec.Peers["k"].AllowedIPs = {"10.8.1.1/24"};
    ASSERT_FALSE(configureWG(spec, std::nullopt));
    EXPECT_EQ(allowed(device().peers.at(0)), (std::vector<std::string>{"10.8.1.0/24"}));

    // No peers at all: the device's peers are all removed and the check holds.
    spec.Peers.clear();
    // Each device peer becomes a removal entry; VerifyWG then wants no keys, so 0 found equals 0
    // wanted.
    ASSERT_FALSE(configureWG(spec, std::nullopt));
    EXPECT_TRUE(device().peers.empty());
    EXPECT_TRUE(VerifyWG(spec));
}

TEST_F(ConfigureWGTest, FailuresLeaveTheDeviceAlone) {
    std::string a = net::KeyString(newKey());
    spec.Peers["a"].PublicKey = a;
    // Peer a is now on the device; each failing call below must leave it there.
    ASSERT_FALSE(configureWG(spec, std::nullopt));

    specs::InterfaceSpec bad = spec;
    bad.Peers.clear();  // would remove a, if it got that far
    bad.Peers["m"].PublicKey = "bad";
    bad.Peers["z"].PublicKey = "worse";
    // Both keys are non-empty, so validation passes and the build fails; peers go in key order, so
    // "m" fails first and "z" is never parsed.
    orso::Error err = configureWG(bad, std::nullopt);
    EXPECT_TRUE(err.message().starts_with("build: peer[m] publicKey: ")) << err.message();
    bad.Peers["m"].PublicKey = a;
    bad.Peers["z"].PublicKey = "";
    // Validation runs before any parsing, so the empty key of z is reported under "validate:".
    EXPECT_EQ(configureWG(bad, std::nullopt).message(), "validate: peer[z]: missing publicKey");
    bad.PrivateKey.clear();
    EXPECT_EQ(configureWG(bad, std::nullopt).message(), "validate: missing privateKey");
    EXPECT_EQ(device().peers.size(), 1u);

    // No device: no snapshot, and the control interface's own error.
    spec.Name = "wgnone0";
    err = configureWG(spec, std::nullopt);
    // Without a device there is no snapshot, and the error that ConfigureDevice returns carries
    // ENODEV.
    EXPECT_TRUE(err.is_errno(ENODEV)) << err.message();
}

// A control socket that hangs up without answering: the snapshot fails and nothing is set.
TEST_F(ConfigureWGTest, SnapshotFailureStops) {
    int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(srv, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = net::UapiSocketPath("wgbad0");
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    int connections = 0;
    // Counts connections to the fake control socket, closing each one without reading or
    // answering.
    std::thread server([&] {
        for (int c; (c = accept(srv, nullptr, nullptr)) >= 0;) {
            ++connections;
            close(c);
        }
    });
    spec.Name = "wgbad0";
    // The snapshot fails with an error other than ENODEV, so configureWG returns before any set
    // request.
    orso::Error err = configureWG(spec, std::nullopt);
    // shutdown wakes the blocked accept; join comes before connections is read, so the count is
    // final.
    shutdown(srv, SHUT_RDWR);
    server.join();
    close(srv);
    // Closed or reset, depending on whether the request was read first.
    EXPECT_TRUE(err.message().starts_with("device snapshot: ")) << err.message();
    EXPECT_FALSE(err.is_errno(ENODEV));
    EXPECT_EQ(connections, 1) << "no set request after the failed snapshot";
}

TEST_F(ConfigureWGTest, VerifyWGCases) {
    std::string a = net::KeyString(newKey()), b = net::KeyString(newKey());
    spec.ListenPort = 51999;
    spec.Peers["a"].PublicKey = a;
    spec.Peers["b"].PublicKey = b;
    spec.Peers["c"].PublicKey = a;  // the same key twice counts once
    // Before configureWG the device has no peers: 0 of 2 wanted keys are found.
    EXPECT_FALSE(VerifyWG(spec)) << "no peers yet";
    ASSERT_FALSE(configureWG(spec, std::nullopt));
    EXPECT_TRUE(VerifyWG(spec));

    specs::InterfaceSpec fewer = spec;
    fewer.Peers.erase("b");
    EXPECT_TRUE(VerifyWG(fewer)) << "extra device peers do not matter";
    specs::InterfaceSpec more = spec;
    more.Peers["d"].PublicKey = net::KeyString(newKey());
    // Three keys are wanted, and the device holds only two of them.
    EXPECT_FALSE(VerifyWG(more));

    specs::InterfaceSpec port = spec;
    port.ListenPort = 51998;
    EXPECT_FALSE(VerifyWG(port));
    port.ListenPort.reset();
    EXPECT_TRUE(VerifyWG(port)) << "no port: not compared";

    specs::InterfaceSpec other = spec;
    other.Name = "wgnone0";
    // A name with no link fails at the first check.
    EXPECT_FALSE(VerifyWG(other));
    Run({"ip", "link", "set", "wgc0", "down"});
    // With the link down, the check fails even though the device's peers and port still match.
    EXPECT_FALSE(VerifyWG(spec)) << "the link is down";
}

}  // namespace
}  // namespace vantra::overlay
