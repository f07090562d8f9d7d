#include "validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orso/base64.h"

namespace vantra::store {
namespace {

// A WireGuard key: n bytes of fill, in standard base64.
std::string key(unsigned char fill, size_t n = 32) {
    return orso::base64_encode(std::vector<unsigned char>(n, fill));
}

const std::string kPrivateKey = key(1);
const std::string kPublicKeyA = key(2);

specs::InterfaceSpec validInterface(const std::string& name) {
    specs::InterfaceSpec s;
    s.Name = name;
    s.PrivateKey = kPrivateKey;
    s.Addresses = {"10.8.0.1/24"};
    s.Peers["site-a"].PublicKey = kPublicKeyA;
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
        {"name of 15 bytes", "wg0", [](Spec& s) { s.Name = "wg-fifteen-byte"; }, ""},
        {"name of 16 bytes", "wg0", [](Spec& s) { s.Name = "wg-sixteen-bytes"; },
         R"(invalid if_name "wg-sixteen-bytes": longer than 15 bytes)"},
        {"name of 18 bytes", "wg0", [](Spec& s) { s.Name = "wg-eighteen-chars0"; },
         R"(invalid if_name "wg-eighteen-chars0": longer than 15 bytes)"},
        {"key may be long", "a-key-longer-than-fifteen-bytes", [](Spec&) {}, ""},
        {"name with a slash", "wg0", [](Spec& s) { s.Name = "wg/0"; },
         R"(invalid if_name "wg/0": contains "/")"},
        {"name with a colon", "wg0", [](Spec& s) { s.Name = "wg0:1"; },
         R"(invalid if_name "wg0:1": contains ":")"},
        {"name with a space", "wg0", [](Spec& s) { s.Name = "wg 0"; },
         R"(invalid if_name "wg 0": contains " ")"},
        {"name with a tab", "wg0", [](Spec& s) { s.Name = "wg\t0"; },
         R"(invalid if_name "wg\t0": contains "\t")"},
        {"name with a NUL", "wg0", [](Spec& s) { s.Name = std::string("wg\0x", 4); },
         R"(invalid if_name "wg\x00x": contains "\x00")"},
        {"name with the kernel's other space", "wg0", [](Spec& s) { s.Name = "wg\xA0"; },
         R"(invalid if_name "wg\xa0": contains "\xa0")"},
        {"name dot", "wg0", [](Spec& s) { s.Name = "."; }, R"(invalid if_name ".")"},
        {"name dot dot", "wg0", [](Spec& s) { s.Name = ".."; }, R"(invalid if_name "..")"},
        {"name with dots and dashes", "wg0", [](Spec& s) { s.Name = "wg.0-a_b@x"; }, ""},
        {"port 0", "wg0", [](Spec& s) { s.ListenPort = 0; }, "invalid listen_port"},
        {"port -1", "wg0", [](Spec& s) { s.ListenPort = -1; }, "invalid listen_port"},
        {"port 1", "wg0", [](Spec& s) { s.ListenPort = 1; }, ""},
        {"port 65535", "wg0", [](Spec& s) { s.ListenPort = 65535; }, ""},
        {"port 65536", "wg0", [](Spec& s) { s.ListenPort = 65536; }, "invalid listen_port"},
        {"no private key", "wg0", [](Spec& s) { s.PrivateKey = ""; }, "private_key required"},
        {"private key not base64", "wg0", [](Spec& s) { s.PrivateKey = "not base64!"; },
         "invalid private_key: illegal base64 data at input byte 3"},
        {"private key of 31 bytes", "wg0", [](Spec& s) { s.PrivateKey = key(1, 31); },
         "invalid private_key: 31 bytes, want 32"},
        {"private key of 33 bytes", "wg0", [](Spec& s) { s.PrivateKey = key(1, 33); },
         "invalid private_key: 33 bytes, want 32"},
        {"private key without padding", "wg0",
         [](Spec& s) { s.PrivateKey = kPrivateKey.substr(0, 43); },
         "invalid private_key: illegal base64 data at input byte 43"},
        {"private key in URL-safe base64", "wg0",
         [](Spec& s) {
             s.PrivateKey = key(0xfb);
             s.PrivateKey[0] = '-';
         },
         "invalid private_key: illegal base64 data at input byte 0"},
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
        {"metric 0", "wg0", [](Spec& s) { s.Metric = 0; }, ""},
        {"largest metric", "wg0", [](Spec& s) { s.Metric = 2147483647; }, ""},
        {"negative metric", "wg0", [](Spec& s) { s.Metric = -1; }, "invalid metric: -1"},
        {"missing public key", "wg0", [](Spec& s) { s.Peers["site-b"].PublicKey = ""; },
         "peer[site-b]: missing public_key"},
        {"duplicate public key", "wg0", [](Spec& s) { s.Peers["site-b"].PublicKey = kPublicKeyA; },
         "duplicate peer public_key: " + kPublicKeyA},
        {"public key of 16 bytes", "wg0", [](Spec& s) { s.Peers["site-a"].PublicKey = key(2, 16); },
         "peer[site-a]: invalid public_key: 16 bytes, want 32"},
        {"public key not base64", "wg0", [](Spec& s) { s.Peers["site-a"].PublicKey = "PUB-A"; },
         "peer[site-a]: invalid public_key: illegal base64 data at input byte 3"},
        {"preshared key", "wg0", [](Spec& s) { s.Peers["site-a"].PreSharedKey = key(3); }, ""},
        {"preshared key of 31 bytes", "wg0",
         [](Spec& s) { s.Peers["site-a"].PreSharedKey = key(3, 31); },
         "peer[site-a]: invalid preshared_key: 31 bytes, want 32"},
        {"preshared key not base64", "wg0", [](Spec& s) { s.Peers["site-a"].PreSharedKey = "?"; },
         "peer[site-a]: invalid preshared_key: illegal base64 data at input byte 0"},
        {"allowed ip prefix too long", "wg0",
         [](Spec& s) {
             s.Peers["site-a"].AllowedIPs = {"10.0.0.0/8", "192.168.1.0/33"};
         },
         "peer allowed_ip: 192.168.1.0/33"},
        {"keepalive and description unchecked", "wg0",
         [](Spec& s) {
             s.Peers["site-a"].PersistentKeepAlive = std::chrono::seconds(-5);
             s.Peers["site-a"].Description = "";
         },
         ""},
        {"endpoint without port", "wg0", [](Spec& s) { s.Peers["site-a"].Endpoint = "192.0.2.1"; },
         R"(peer[site-a]: invalid endpoint "192.0.2.1")"},
        {"endpoint port 0", "wg0", [](Spec& s) { s.Peers["site-a"].Endpoint = "192.0.2.1:0"; },
         R"(peer[site-a]: invalid endpoint "192.0.2.1:0")"},
        {"endpoint port 65536", "wg0",
         [](Spec& s) { s.Peers["site-a"].Endpoint = "hub.example.net:65536"; },
         R"(peer[site-a]: invalid endpoint "hub.example.net:65536")"},
        {"bare IPv6 endpoint", "wg0",
         [](Spec& s) { s.Peers["site-a"].Endpoint = "2001:db8::1:51820"; },
         R"(peer[site-a]: invalid endpoint "2001:db8::1:51820")"},
        {"endpoint without host", "wg0", [](Spec& s) { s.Peers["site-a"].Endpoint = ":51820"; },
         R"(peer[site-a]: invalid endpoint ":51820")"},
        {"endpoints that may work", "wg0",
         [](Spec& s) {
             s.Peers["site-a"].Endpoint = "[2001:db8::1]:65535";
             s.Peers["site-b"].PublicKey = key(4);
             s.Peers["site-b"].Endpoint = "hub.example.net:1";
             s.Peers["site-c"].PublicKey = key(5);
             s.Peers["site-c"].Endpoint = "192.0.2.1:051820";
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
             s.Metric = -1;
         },
         "bad address: x"},
        {"order metric", "wg0",
         [](Spec& s) {
             s.Metric = -1;
             s.Peers["p"].PublicKey = "";
         },
         "invalid metric: -1"},
        {"order peer", "wg0",
         [](Spec& s) {
             s.Peers["site-a"].PublicKey = "short";
             s.Peers["site-a"].PreSharedKey = "?";
             s.Peers["site-a"].Endpoint = "x";
             s.Peers["site-a"].AllowedIPs = {"x"};
         },
         "peer[site-a]: invalid public_key: illegal base64 data at input byte 5"},
        {"order preshared key", "wg0",
         [](Spec& s) {
             s.Peers["site-a"].PreSharedKey = "?";
             s.Peers["site-a"].Endpoint = "x";
         },
         "peer[site-a]: invalid preshared_key: illegal base64 data at input byte 0"},
        {"order endpoint", "wg0",
         [](Spec& s) {
             s.Peers["site-a"].Endpoint = "x";
             s.Peers["site-a"].AllowedIPs = {"x"};
         },
         R"(peer[site-a]: invalid endpoint "x")"},
    };
    for (const auto& c : cases) {
        Spec s = validInterface("wg0");
        c.change(s);
        const std::string got = ValidateDesired(withInterfaces({{c.key, s}})).message();
        EXPECT_EQ(got, c.want) << c.name;
        for (const std::string& secret : {s.PrivateKey, s.Peers["site-a"].PreSharedKey}) {
            if (!secret.empty()) {
                EXPECT_EQ(got.find(secret), std::string::npos) << c.name;
            }
        }
    }
}

TEST(ValidateDesired, DuplicateKeysCountPerInterface) {
    auto other = validInterface("wg1");  // the same public key as wg0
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
