// Integration tests run each case in namespaces of its own: a fresh network namespace (only lo,
// up) and a private mount namespace with an empty /run/wireguard, so that links, rules and
// userspace WireGuard sockets of one case never meet another's or the host's. Both namespaces go
// away with the test process (CTest runs one case per process) or with the next case's SetUp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantra::net::testing {

class NetnsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Runs a program (ip, iptables) directly; the test fails when it does not exit with 0.
    static void Run(const std::vector<std::string>& argv);
    // Runs a program and returns what it printed; the test fails when it does not exit with 0.
    static std::string output(const std::vector<std::string>& argv);
    // An uplink: the veth wan0 (peer wan0p), both up without IPv6 link-local addresses, its
    // carrier waited for, with 198.51.100.2/24.
    static void addUplink();
};

}  // namespace vantra::net::testing
