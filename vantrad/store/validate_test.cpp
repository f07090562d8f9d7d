#include "store/validate.h"

#include <gtest/gtest.h>

#include <string>

namespace vantra::store {
namespace {

specs::InterfaceSpec validInterface(const std::string& name) {
    specs::InterfaceSpec s;
    s.Name = name;
    s.PrivateKey = "PRIV";
    s.Addresses = {"10.8.0.1/24"};
    s.Peers["site-a"].PublicKey = "PUB-A";
    s.Peers["site-a"].AllowedIPs = {"10.8.0.2/32"};
    return s;
}

DesiredState withInterfaces(std::initializer_list<std::pair<std::string, specs::InterfaceSpec>> l) {
    DesiredState d;
    for (const auto& [k, v] : l) d.Networks.Interfaces[k] = v;
    return d;
}

TEST(ValidateDesired, EmptyNetworkIsValid) {
    EXPECT_FALSE(ValidateDesired(DesiredState()));
    EXPECT_FALSE(ValidateDesired(withInterfaces({{"wg0", validInterface("wg0")}})));
}

// One change to a valid interface per case, and the exact message it must give ("" = valid).
TEST(ValidateDesired, InterfaceRules) {
    using Spec = specs::InterfaceSpec;
    struct Case {
        const char* name;
        std::string key;
        std::function<void(Spec&)> change;
        std::string want;
    };
    const Case cases[] = {
        {"valid", "wg0", [](Spec&) {}, ""},
        {"empty key", "", [](Spec&) {}, "if_name required"},
        {"empty name", "wg0", [](Spec& s) { s.Name = ""; }, "if_name required"},
        {"name differs from key", "wg0", [](Spec& s) { s.Name = "tun7"; }, ""},
        {"port 0", "wg0", [](Spec& s) { s.ListenPort = 0; }, "invalid listen_port"},
        {"port -1", "wg0", [](Spec& s) { s.ListenPort = -1; }, "invalid listen_port"},
        {"port 1", "wg0", [](Spec& s) { s.ListenPort = 1; }, ""},
        {"port 65535", "wg0", [](Spec& s) { s.ListenPort = 65535; }, ""},
        {"port 65536", "wg0", [](Spec& s) { s.ListenPort = 65536; }, "invalid listen_port"},
        {"no private key", "wg0", [](Spec& s) { s.PrivateKey = ""; }, "private_key required"},
        {"key not decoded", "wg0", [](Spec& s) { s.PrivateKey = "not base64!"; }, ""},
        {"bare address", "wg0", [](Spec& s) { s.Addresses = {"10.0.0.1"}; },
         "bad address: 10.0.0.1"},
        {"first bad address", "wg0",
         [](Spec& s) {
             s.Addresses = {"fd00::1/64", "fd00::1/129", "x/1"};
         },
         "bad address: fd00::1/129"},
        {"host bits set", "wg0",
         [](Spec& s) {
             s.Addresses = {"10.8.0.1/8", "fd00::1/0"};
         },
         ""},
        {"missing public key", "wg0", [](Spec& s) { s.Peers["site-b"].PublicKey = ""; },
         "peer[site-b]: missing public_key"},
        {"duplicate public key", "wg0", [](Spec& s) { s.Peers["site-b"].PublicKey = "PUB-A"; },
         "duplicate peer public_key: PUB-A"},
        {"allowed ip prefix too long", "wg0",
         [](Spec& s) {
             s.Peers["site-a"].AllowedIPs = {"10.0.0.0/8", "192.168.1.0/33"};
         },
         "peer allowed_ip: 192.168.1.0/33"},
        {"other peer fields unchecked", "wg0",
         [](Spec& s) {
             s.Peers["site-a"].Endpoint = "::::";
             s.Peers["site-a"].PreSharedKey = "?";
             s.Peers["site-a"].PersistentKeepAlive = std::chrono::seconds(-5);
         },
         ""},
        // The checks run in order: the name comes before the port, the port before the key.
        {"order", "wg0",
         [](Spec& s) {
             s.Name = "";
             s.ListenPort = 0;
             s.PrivateKey = "";
         },
         "if_name required"},
        {"order port", "wg0",
         [](Spec& s) {
             s.ListenPort = 0;
             s.PrivateKey = "";
         },
         "invalid listen_port"},
        {"order key", "wg0",
         [](Spec& s) {
             s.PrivateKey = "";
             s.Addresses = {"x"};
         },
         "private_key required"},
        {"order address", "wg0",
         [](Spec& s) {
             s.Addresses = {"x"};
             s.Peers["p"].PublicKey = "";
         },
         "bad address: x"},
    };
    for (const auto& c : cases) {
        Spec s = validInterface("wg0");
        c.change(s);
        EXPECT_EQ(ValidateDesired(withInterfaces({{c.key, s}})).message(), c.want) << c.name;
    }
}

TEST(ValidateDesired, DuplicateKeysCountPerInterface) {
    auto other = validInterface("wg1");  // the same public key PUB-A as wg0
    EXPECT_FALSE(ValidateDesired(withInterfaces({{"wg0", validInterface("wg0")}, {"wg1", other}})));
}

TEST(ValidateDesired, PoliciesAndHostsAreNotChecked) {
    auto d = withInterfaces({});
    d.Networks.TrafficPolicies["t"].Paths.push_back({"", -1});
    d.Networks.Hosts["h"].IPAddress = "not an address";
    EXPECT_FALSE(ValidateDesired(d));
}

TEST(IsAddrWithPrefix, Forms) {
    for (const char* ok : {"10.8.0.1/24", "0.0.0.0/0", "255.255.255.255/32", "fd00::1/64", "::/0",
                           "::ffff:10.0.0.1/128", "10.0.0.1/024"}) {
        EXPECT_TRUE(isAddrWithPrefix(ok)) << ok;
    }
    for (const char* bad :
         {"10.0.0.1", "10.0.0.1/", "10.0.0.1/33", "fd00::1/129", "10.0.0/8", "010.0.0.1/8",
          "10.0.0.256/8", "10.0.0.1/+8", "10.0.0.1/8/8", "fe80::1%eth0/64", " 10.0.0.1/8", "host/8",
          "/8", "", "10.0.0.1/99999999999999999999"}) {
        EXPECT_FALSE(isAddrWithPrefix(bad)) << bad;
    }
}

TEST(ValidateRuntime, SioURL) {
    for (const char* ok : {"", "https://ctl.example.com:8443/socket.io", "ctl", "http://[::1]:80/",
                           "wss://user:pa%20ss@host/p?q=%zz", "host:8443"}) {
        RuntimeConfig c;
        c.SioURL = ok;
        EXPECT_FALSE(ValidateRuntime(c)) << ok;
    }
    for (const char* bad : {"https://ctl.example.com:84x3/socket.io", "http://h/%zz", "\x01",
                            "http://bad host/", ":8443"}) {
        RuntimeConfig c;
        c.SioURL = bad;
        c.MacID = "aa:bb";
        EXPECT_EQ(ValidateRuntime(c).message(), "invalid sio_url") << bad;
    }
}

}  // namespace
}  // namespace vantra::store
