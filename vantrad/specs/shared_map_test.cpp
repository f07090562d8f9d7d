/*
 * Checks that copies of Peers share one set of entries until one of them changes, and that only
 * the changed copy then gets entries of its own. entries() gives the address of the storage, which
 * the tests compare to tell shared entries from owned ones. kChanges runs every kind of mutating
 * call through the same expectations, and a threaded test lets ThreadSanitizer watch the sharing.
 */
#include "specs/shared_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "specs/network_spec.h"

namespace vantra::specs {
namespace {

// The key follows the endpoint, so peers to different endpoints differ in both.
NetworkPeerSpec peerTo(std::string endpoint) {
    NetworkPeerSpec p;
    p.PublicKey = "key-" + endpoint;
    p.Endpoint = std::move(endpoint);
    p.AllowedIPs = {"10.0.0.2/32"};
    return p;
}

Peers twoPeers() {
    return {{"a", peerTo("192.0.2.1:51820")}, {"b", peerTo("192.0.2.2:51820")}};
}

struct Change {
    const char* name;
    std::function<void(Peers&)> apply;
};

// Each lambda changes the map visibly; edit() hands out a mutable map whose first entry gets a new
// description.
const std::vector<Change> kChanges = {
    {"index a member", [](Peers& p) { p["a"].Endpoint = "198.51.100.1:1"; }},
    {"at", [](Peers& p) { p.at("b").AllowedIPs.push_back("10.9.0.0/16"); }},
    {"index a new key", [](Peers& p) { p["c"] = peerTo("192.0.2.3:51820"); }},
    {"emplace", [](Peers& p) { p.emplace("c", peerTo("192.0.2.3:51820")); }},
    {"insert_or_assign", [](Peers& p) { p.insert_or_assign("a", peerTo("198.51.100.1:1")); }},
    {"erase", [](Peers& p) { p.erase("b"); }},
    {"clear", [](Peers& p) { p.clear(); }},
    {"edit", [](Peers& p) { p.edit().begin()->second.Description = "changed"; }},
};

// A record holding Peers, such as InterfaceSpec, shares the entries when it is copied too.
TEST(SharedMap, CopiesShareTheEntries) {
    const Peers original = twoPeers();
    const Peers copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(&copy.entries(), &original.entries());
    EXPECT_EQ(copy, original);
    InterfaceSpec iface;
    iface.Peers = original;
    const InterfaceSpec ifaceCopy = iface;
    EXPECT_EQ(&ifaceCopy.Peers.entries(), &original.entries());
}

// Each change runs on a copy while the original stays as it was, then on the original while
// another copy holds the old entries; both results must match.
TEST(SharedMap, AChangeIsSeenByTheChangedObjectOnly) {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        const Peers before = twoPeers();
        Peers original = before;
        Peers copy = original;
        c.apply(copy);
        EXPECT_EQ(original, before);
        EXPECT_NE(copy, before);

        Peers other = original;
        c.apply(original);
        EXPECT_EQ(other, before);
        EXPECT_EQ(original, copy);
    }
}

// A Peers that is the sole holder of its entries changes them in place, and a move hands over the
// same storage.
TEST(SharedMap, EntriesOfItsOwnAreChangedInPlace) {
    Peers p = twoPeers();
    const auto* entries = &p.entries();
    p["c"] = peerTo("192.0.2.3:51820");
    p.erase("a");
    EXPECT_EQ(&p.entries(), entries);
    Peers moved = std::move(p);
    moved["d"] = peerTo("192.0.2.4:51820");
    EXPECT_EQ(&moved.entries(), entries);
    EXPECT_EQ(moved.size(), 3u);
}

// Iteration, contains, find, const at and count are all reads, so the copy keeps sharing with the
// original.
TEST(SharedMap, ReadingNeverCopies) {
    Peers original = twoPeers();
    Peers copy = original;
    size_t seen = 0;
    for (const auto& [key, peer] : copy) seen += copy.contains(key) && !peer.Endpoint.empty();
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(copy.find("b")->second.Endpoint, "192.0.2.2:51820");
    EXPECT_EQ(std::as_const(copy).at("a").PublicKey, "key-192.0.2.1:51820");
    EXPECT_EQ(copy.count("z"), 0u);
    EXPECT_EQ(&copy.entries(), &original.entries());
}

// Threads copy a record while its owner keeps changing a copy of its own: each change lands in
// entries of the owner's alone (ThreadSanitizer checks the sharing too).
TEST(SharedMap, ThreadsCopyWhileAnotherChangesItsCopy) {
    const Peers record = twoPeers();
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&record] {
            for (int i = 0; i < 200; ++i) {
                Peers mine = record;
                mine["x" + std::to_string(i)] = peerTo("192.0.2.9:1");
                // Two shared entries plus the one added; mine starts anew from record on every
                // pass.
                EXPECT_EQ(mine.size(), 3u);
            }
        });
    }
    Peers working = record;
    for (int i = 0; i < 200; ++i) working["w" + std::to_string(i)] = peerTo("192.0.2.8:1");
    for (auto& r : readers) r.join();
    EXPECT_EQ(record, twoPeers());
    // The two first entries plus 200 distinct w keys.
    EXPECT_EQ(working.size(), 202u);
}

}  // namespace
}  // namespace vantra::specs
