/*
 * Provides the surroundings declared in the header for overlay tests. UplinkBridge listens on the
 * bridge's default socket and runs a thread that answers each connection with one fixed status of
 * "wan" on wan0, counting what it has served. OverlayTest::SetUp builds the namespace, the
 * firewall zone chains, the uplink and its default route, and starts the bridge last. TearDown
 * stops the bridge before deleting the tun links. The static helpers run wg to make keys, run ip
 * to look up links, run iptables to read rules, and build overlay specs from those keys.
 */
#include "overlay/testing/overlay_env.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ubus_bridge/client.h"
#include "net/interface.h"
#include "orso/format.h"
#include "orso/process.h"
#include "net/testing/zone_chains.h"

namespace vantra::overlay::testing {

UplinkBridge::UplinkBridge() {
    const std::string path(ubus_bridge::DefaultSocketPath);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size limit of one less than the buffer keeps the last byte of the zero-initialised
    // address, so a long path is cut short rather than left unterminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
        throw std::runtime_error("cannot listen on " + path);
    server_ = std::thread([this] {
        const std::string answer = R"({"result":{"up":true,"l3_device":"wan0","proto":"static"}})"
                                   "\n";
        for (;;) {
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // accept only fails here once the destructor has shut the listening socket down, and
            // that failure ends the thread.
            if (conn < 0) return;  // shut down
            char c;
            // Reads the request one byte at a time up to its newline or end of stream and ignores
            // what it says, since every answer is the same.
            while (::recv(conn, &c, 1, 0) == 1 && c != '\n') {
            }
            ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(conn);
            ++served_;
        }
    });
}

// shutdown wakes the thread blocked in accept so that join can return; the descriptor is closed
// only after join, so the thread never uses a closed one.
UplinkBridge::~UplinkBridge() {
    ::shutdown(fd_, SHUT_RDWR);
    server_.join();
    ::close(fd_);
    ::unlink(std::string(ubus_bridge::DefaultSocketPath).c_str());
}

void OverlayTest::SetUp() {
    NetnsTest::SetUp();
    setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
    // No IPv6 link-local addresses on new links, whose late arrival (after duplicate address
    // detection) would read as a change made by an apply.
    Run({"sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"});
    // Creates each zone chain empty, in the table the list pairs it with.
    for (const auto& [table, chain] : net::testing::kZoneChains)
        Run({"iptables", "-w", "-t", table, "-N", chain});
    ASSERT_NO_FATAL_FAILURE(addUplink());
    Run({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "wan0"});
    // The bridge starts only after wan0 and its default route exist, so its answer naming wan0 is
    // true from the first request.
    bridge = std::make_unique<UplinkBridge>();
}

void OverlayTest::TearDown() {
    // The bridge stops first; then every tun link is listed as JSON.
    bridge.reset();
    const std::string out = output({"ip", "-j", "link", "show", "type", "tun"});
    auto links = nlohmann::json::parse(out, nullptr, false);
    // Parsing does not throw, and anything that is not an array, such as empty output, ends
    // teardown without deleting anything.
    if (!links.is_array()) return;
    for (const auto& l : links) {
        if (orso::Error err = net::deleteLink(l.value("ifname", "")))
            ADD_FAILURE() << err.message();
    }
}

std::string OverlayTest::newPrivateKey() {
    std::string key = output({"wg", "genkey"});
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
}

std::string OverlayTest::publicKey(const std::string& privateKey) {
    std::string out = output({"sh", "-c", "echo " + privateKey + " | wg pubkey"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

specs::InterfaceSpec OverlayTest::overlay(const std::string& name, int net) {
    specs::InterfaceSpec spec;
    spec.Name = name;
    spec.SourceInterface = "wan";
    spec.PrivateKey = newPrivateKey();
    spec.Addresses = {orso::format("10.%d.0.1/24", net)};
    spec.Metric = 20;
    specs::NetworkPeerSpec hub;
    hub.PublicKey = publicKey(newPrivateKey());
    hub.AllowedIPs = {orso::format("10.%d.0.2/32", net), orso::format("10.%d.0.0/16", net + 11)};
    spec.Peers["hub"] = hub;
    return spec;
}

bool OverlayTest::linkExists(const std::string& name) {
    std::string out;
    return orso::run_program({"ip", "link", "show", "dev", name}, out).ok();
}

std::vector<std::string> OverlayTest::firewallRulesOf(const std::string& name) {
    std::vector<std::string> rules;
    for (const char* table : {"raw", "nat", "mangle", "filter"}) {
        std::istringstream in(output({"iptables", "-w", "-t", table, "-S"}));
        for (std::string line; std::getline(in, line);) {
            // Matching the name with a space on each side keeps "wg0" from matching "wg01"; a name
            // at the very end of a line is not matched.
            if (line.find(" " + name + " ") != std::string::npos) rules.push_back(line);
        }
    }
    return rules;
}

}  // namespace vantra::overlay::testing
