/*
 * Tests the network:update handler: patches are built as message text, delivered through the
 * fixture, and the desired state, acks and log lines are checked afterwards. The cases cover a
 * multi-operation patch whose logged ops hide a private key, every kind of failure leaving the
 * state untouched, empty operation lists, skipping the generation check with from_gen 0, and
 * concurrent deliveries with and without a generation check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "handlers_test_fixture.h"
#include "orso/format.h"

namespace vantra::handlers::testing {
namespace {

using orso::testing::LogCapture;

class UpdateTest : public NetworkHandlersTest {
  protected:
    // An empty ops leaves the "ops" member out entirely; msgID defaults to u1, which the ack
    // checks expect.
    static std::string patch(int fromGen, int toGen, const std::string& ops,
                             const std::string& msgID = "u1") {
        return orso::format(R"({"msg_id":"%s","config_id":"c1","from_gen":%d,"to_gen":%d%s})",
                            msgID, fromGen, toGen, ops.empty() ? "" : ",\"ops\":" + ops);
    }
};

TEST_F(UpdateTest, AppliesTheOperationsAndMovesTheGeneration) {
    seed(3);
    // The -1 indexes append or name the last element, wg1 is added with an empty if_name, and
    // traffic_policies is created before a policy is added into it.
    const std::string ops =
        R"([{"op":"replace","path":"/interfaces/wg0/listen_port","value":51821},)"
        R"({"op":"add","path":"/interfaces/wg0/addresses/-1","value":"10.9.0.1/24"},)"
        R"({"op":"replace","path":"/interfaces/wg0/peers/site-a/allowed_ips/-1",)"
        R"("value":"10.8.0.3/32"},)"
        R"({"op":"add","path":"/interfaces/wg1","value":{"if_name":"","private_key":")" +
        std::string(kOtherPrivateKey) +
        R"("}},)"
        R"({"op":"add","path":"/traffic_policies","value":{}},)"
        R"({"op":"add","path":"/traffic_policies/web","value":{"name":"web","priority":5}}])";
    LogCapture logs;
    deliver("network:update", patch(3, 4, ops));

    specs::NetworkSpec want = decodeNetwork(baseNetwork());
    want.Interfaces["wg0"].ListenPort = 51821;
    want.Interfaces["wg0"].Addresses.push_back("10.9.0.1/24");
    want.Interfaces["wg0"].Peers["site-a"].AllowedIPs = {"10.8.0.3/32"};
    // The empty if_name is filled with the map key when the spec is stored.
    want.Interfaces["wg1"].Name = "wg1";
    want.Interfaces["wg1"].PrivateKey = kOtherPrivateKey;
    want.TrafficPolicies["web"].Name = "web";
    want.TrafficPolicies["web"].Priority = 5;
    EXPECT_EQ(desired().Networks, want);
    EXPECT_EQ(desired().Gen, 4u);
    EXPECT_EQ(emitted(), (Emitted{{"network:updated", ackPayload("u1", true)}}));
    ASSERT_FALSE(logs.messages().empty());
    // The log shows the ops as sent, with only the private key's value replaced by the mask.
    std::string logged = ops;
    logged.replace(logged.find(kOtherPrivateKey), std::string(kOtherPrivateKey).size(),
                   "<redacted>");
    EXPECT_EQ(logs.messages()[0],
              "network:update received: msg_id=u1 config_id=c1 from_gen=3 to_gen=4 ops=" + logged);
}

TEST_F(UpdateTest, FailedPatchesChangeNothingAndAckTheirError) {
    struct Case {
        const char* name;
        int fromGen;
        std::string ops;
        std::string error;
    };
    // seed(8) stores generation 8, so from_gen 7 and 9 both mismatch while the other cases pass
    // the check and fail later, in decoding, applying, unmarshalling or validation; in the undo
    // case the /hosts add succeeded on a copy that the later failure discards.
    const Case cases[] = {
        {"older generation", 7, "[]", "generation mismatch: have=8 want=7"},
        {"newer generation", 9, "[]", "generation mismatch: have=8 want=9"},
        {"ops not a list", 8, R"({"op":"add"})",
         "decode patch: patch must be an array of operations, got object"},
        {"op without value", 8, R"([{"op":"add","path":"/hosts"}])",
         R"(decode patch: operation 0 (add): missing "value")"},
        {"remove of a missing peer", 8,
         R"([{"op":"remove","path":"/interfaces/wg0/peers/site-z"}])",
         R"(apply patch: remove "/interfaces/wg0/peers/site-z": "/interfaces/wg0/peers/site-z" does not exist)"},
        {"add below a missing parent", 8,
         R"([{"op":"add","path":"/traffic_policies/web","value":{"name":"web"}}])",
         R"(apply patch: add "/traffic_policies/web": "/traffic_policies" does not exist)"},
        {"negative index beyond the start", 8,
         R"([{"op":"remove","path":"/interfaces/wg0/addresses/-2"}])",
         R"(apply patch: remove "/interfaces/wg0/addresses/-2": "/interfaces/wg0/addresses/-2": index out of range (array length 1))"},
        {"earlier operations are undone with the failing one", 8,
         R"([{"op":"add","path":"/hosts","value":{}},)"
         R"({"op":"remove","path":"/interfaces/wg9"}])",
         R"(apply patch: remove "/interfaces/wg9": "/interfaces/wg9" does not exist)"},
        {"result is no network", 8,
         R"([{"op":"replace","path":"/interfaces/wg0/listen_port","value":"x"}])",
         "unmarshal patched spec: json: cannot unmarshal string into Go struct field "
         "InterfaceSpec.interfaces.listen_port of type int"},
        {"result fails validation", 8,
         R"([{"op":"replace","path":"/interfaces/wg0/listen_port","value":0}])",
         "invalid listen_port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly its own ack and a freshly seeded state, so the previous case
        // is cleared first.
        reset();
        seed(8);
        const store::DesiredState before = desired();
        LogCapture logs;
        deliver("network:update", patch(c.fromGen, 9, c.ops));
        EXPECT_EQ(desired(), before);
        EXPECT_EQ(emitted(), (Emitted{{"network:updated", ackPayload("u1", false, c.error)}}));
        const auto lines = logs.messages();
        // The first captured message is the received line; the apply failure is logged second.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "network:update apply failed: cfg=c1 msg=u1 err=" + c.error);
    }
}

TEST_F(UpdateTest, EmptyOpsOnlyMoveTheGeneration) {
    struct Case {
        std::string ops;  // "" leaves "ops" out
        std::string logged;
    };
    // "" omits ops and "null" is logged as empty, while "[]" and " [ ] " are both logged compactly
    // as [].
    const Case cases[] = {{"", ""}, {"null", ""}, {"[]", "[]"}, {" [ ] ", "[]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ops);
        reset();
        seed(5);
        const specs::NetworkSpec before = desired().Networks;
        LogCapture logs;
        deliver("network:update", patch(5, 6, c.ops));
        // The network is unchanged but the generation still moves from 5 to 6.
        EXPECT_EQ(desired().Networks, before);
        EXPECT_EQ(desired().Gen, 6u);
        EXPECT_EQ(emitted(), (Emitted{{"network:updated", ackPayload("u1", true)}}));
        ASSERT_FALSE(logs.messages().empty());
        EXPECT_EQ(
            logs.messages()[0],
            "network:update received: msg_id=u1 config_id=c1 from_gen=5 to_gen=6 ops=" + c.logged);
    }
}

TEST_F(UpdateTest, FromGenerationZeroSkipsTheCheck) {
    seed(5);
    // from_gen 0 skips the check, so to_gen 2 is stored over generation 5, and index 0 inserts
    // before the seeded address.
    deliver(
        "network:update",
        patch(0, 2, R"([{"op":"add","path":"/interfaces/wg0/addresses/0","value":"fd00::1/64"}])"));
    EXPECT_EQ(desired().Gen, 2u) << "to_gen is taken as it is, even below the old generation";
    EXPECT_EQ(desired().Networks.Interfaces.at("wg0").Addresses,
              (std::vector<std::string>{"fd00::1/64", "10.8.0.1/24"}));
    EXPECT_EQ(emitted(), (Emitted{{"network:updated", ackPayload("u1", true)}}));
}

TEST_F(UpdateTest, PatchesAgainstOneGenerationCannotBothSucceed) {
    seed(1);
    // All eight senders claim from_gen 1; since the check and the write share one Update, the
    // first to run moves the generation to 2 and the other seven see a mismatch.
    constexpr int kSenders = 8;
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([this, i] {
            deliver("network:update",
                    patch(1, 2,
                          orso::format(R"([{"op":"add","path":"/interfaces/wg0/addresses/-1",)"
                                       R"("value":"10.9.%d.1/24"}])",
                                       i),
                          orso::format("u%d", i)));
        });
    }
    for (auto& s : senders) s.join();

    const Emitted acks = emitted();
    // Every message is acked, winner and losers alike.
    ASSERT_EQ(acks.size(), static_cast<std::size_t>(kSenders)) << "one ack per message";
    int succeeded = 0;
    for (const auto& [name, payload] : acks) {
        EXPECT_EQ(name, "network:updated");
        if (payload.at("success").get<bool>()) {
            ++succeeded;
        } else {
            // Losers see the generation the winner stored.
            EXPECT_EQ(payload.at("error"), "generation mismatch: have=2 want=1");
        }
    }
    EXPECT_EQ(succeeded, 1);
    // Only the winner's address joins the seeded one.
    EXPECT_EQ(desired().Networks.Interfaces.at("wg0").Addresses.size(), 2u);
}

// Without a generation check each patch applies to whatever the previous one left, so all eight
// appended addresses survive; the final generation depends on which ran last and is not checked.
TEST_F(UpdateTest, ConcurrentPatchesWithoutGenerationAreAllKept) {
    seed(1);
    constexpr int kSenders = 8;
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([this, i] {
            deliver("network:update",
                    patch(0, 2 + i,
                          orso::format(R"([{"op":"add","path":"/interfaces/wg0/addresses/-1",)"
                                       R"("value":"10.9.%d.1/24"}])",
                                       i)));
        });
    }
    for (auto& s : senders) s.join();

    auto addresses = desired().Networks.Interfaces.at("wg0").Addresses;
    // Threads finish in any order, so both lists are sorted before comparing.
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::string> want = {"10.8.0.1/24"};
    for (int i = 0; i < kSenders; ++i) want.push_back(orso::format("10.9.%d.1/24", i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(addresses, want) << "no update is lost";
    EXPECT_EQ(emitted().size(), static_cast<std::size_t>(kSenders));
}

}  // namespace
}  // namespace vantra::handlers::testing
