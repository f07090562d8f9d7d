/*
 * Tests of the network handlers' refusals and of key masking in their logs. They build on
 * NetworkHandlersTest, which wires a FakeTransport to onColdStart, onNetworkUpdate and
 * onNetworkDestroy with the handle given_. Table-driven tests call reset() for each row, so each
 * case starts with a fresh section, a fresh transport and its own log capture. Each case then
 * checks the single acknowledgement, the first log line and, for refusals, that the desired
 * section is unchanged. The last test sends keys in many message shapes and requires that no log
 * line holds a raw key while at least one shows the mask.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "handlers_test_fixture.h"

namespace vantra::handlers::testing {
namespace {

using orso::testing::LogCapture;

class NetworkMessagesTest : public NetworkHandlersTest {};

TEST_F(NetworkMessagesTest, MessagesBeforeTheHandleIsSetAreRefusedWithTheirMsgID) {
    struct Case {
        const char* event;
        const char* data;
        const char* ack;
        std::string log;
        std::string error;
    };
    // Each row pairs an event with its acknowledgement event. Only the cold-start log line carries
    // the event name as a prefix.
    const Case cases[] = {
        {"network:cold-start", R"({"msg_id":"m1","gen":1,"desired":{"interfaces":{}}})",
         "network:cold-start:ack",
         "network:cold-start desired handle not initialized; dropping cold-start",
         "desired handle not initialized; dropping cold-start"},
        {"network:update", R"({"msg_id":"m2","from_gen":0,"to_gen":1,"ops":[]})", "network:updated",
         "desired handle not initialized; dropping network:update",
         "desired handle not initialized; dropping network:update"},
        {"network:destroy", R"({"msg_id":"m3","gen":1,"desired":{"interfaces":{}}})",
         "network:destroyed", "desired handle not initialized; dropping network:destroy",
         "desired handle not initialized; dropping network:destroy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        reset();
        // reset() gives given_ a live handle; clearing it right after makes the handler see an
        // empty handle and refuse.
        given_ = {};
        // A refusal for an empty handle echoes the message's own msg_id, unlike a decode failure.
        const std::string msgID = Payload::parse(c.data).at("msg_id");
        LogCapture logs;
        deliver(c.event, c.data);
        EXPECT_EQ(emitted(), (Emitted{{c.ack, ackPayload(msgID, false, c.error)}}));
        ASSERT_FALSE(logs.messages().empty());
        EXPECT_EQ(logs.messages()[0], c.log);
        // Gen staying 0 shows that the refused message wrote nothing to the section reset()
        // created.
        EXPECT_EQ(desired().Gen, 0u);
    }
}

// The decoders would read a null (or missing) argument as an empty message: a cold start or
// destroy of nothing at generation 0, or a patch to generation 0.
TEST_F(NetworkMessagesTest, ArgumentsThatAreNoObjectAreRefusedAndChangeNothing) {
    struct Event {
        const char* name;
        const char* ack;
    };
    const Event events[] = {{"network:cold-start", "network:cold-start:ack"},
                            {"network:update", "network:updated"},
                            {"network:destroy", "network:destroyed"}};
    struct Argument {
        std::optional<std::string> json;  // none: the event carries no argument
        std::string error;
    };
    // Even an array holding a complete message is refused: only a JSON object passes the check.
    const Argument arguments[] = {
        {std::nullopt, "payload must be a JSON object, got none"},
        {"null", "payload must be a JSON object, got null"},
        {R"([{"msg_id":"m9","gen":1,"from_gen":12,"to_gen":13,"desired":{"interfaces":{}}}])",
         "payload must be a JSON object, got array"},
        {R"("network")", "payload must be a JSON object, got string"},
        {"7", "payload must be a JSON object, got number"},
        {"false", "payload must be a JSON object, got boolean"},
    };
    for (const Event& e : events) {
        for (const Argument& a : arguments) {
            SCOPED_TRACE(std::string(e.name) + " " + a.json.value_or("(none)"));
            reset();
            // Seeding generation 12 with the base network gives a wrongly accepted message
            // something to empty or reset, which the comparison with before would catch.
            seed(12);
            const store::DesiredState before = desired();
            LogCapture logs;
            std::optional<Payload> data;
            // With no JSON text, data stays empty and the event is delivered with no argument at
            // all, the "got none" case.
            if (a.json) data = Payload::parse(*a.json);
            t_->Deliver(e.name, data);
            EXPECT_EQ(desired(), before);
            // Decode failures are acknowledged with an empty msg_id because the message could not
            // be read.
            EXPECT_EQ(emitted(), (Emitted{{e.ack, ackPayload("", false, a.error)}}));
            ASSERT_FALSE(logs.messages().empty());
            EXPECT_EQ(logs.messages()[0], std::string(e.name) + " decode failed: " + a.error);
        }
    }
}

TEST_F(NetworkMessagesTest, ApplyingAPatchWithoutHandleFails) {
    // The empty handle is caught before the patch is looked at, so an empty patch is enough.
    EXPECT_EQ(applyNetworkSpecPatch({}, specs::NetworkSpecPatch{}).message(),
              "desired handle is not initialized");
}

TEST_F(NetworkMessagesTest, KeysNeverReachTheLog) {
    const std::string priv = kPrivateKey;
    const std::string psk = kPresharedKey;
    struct Case {
        const char* name;
        const char* event;
        std::string data;
        bool acked;  // success of the ack
    };
    // Builds an update from generation 0 to 2; a from_gen of 0 skips the generation check, so the
    // ops apply to the generation-1 seed.
    auto update = [](const std::string& ops) {
        return R"({"msg_id":"u1","config_id":"c1","from_gen":0,"to_gen":2,"ops":)" + ops + "}";
    };
    const std::string peer = R"({"public_key":")" + std::string(kPublicKeyB) +
                             R"(","preshared_key":")" + psk + R"(","allowed_ips":["10.8.0.9/32"]})";
    // Rows with acked false are refused, but the key must still be masked in every line they log,
    // error text included.
    const Case cases[] = {
        {"cold start: interface and peer keys", "network:cold-start",
         R"({"msg_id":"m1","gen":1,"desired":)" + baseNetwork() + "}", true},
        {"cold start: legacy layout", "network:cold-start",
         R"({"msg_id":"m1","gen":1,"desired":{"interfaces":[{"if_name":"wg0","private_key":")" +
             priv + R"(","peers":[{"public_key":")" + kPublicKeyA + R"(","preshared_key":")" + psk +
             R"("}]}]}})",
         true},
        {"cold start: key member spelled in capitals", "network:cold-start",
         R"({"msg_id":"m1","gen":1,"desired":{"interfaces":{"wg0":{"if_name":"wg0",)"
         R"("PRIVATE_KEY":")" +
             priv + R"("}}}})",
         true},
        {"cold start: refused network", "network:cold-start",
         R"({"msg_id":"m1","gen":1,"desired":{"interfaces":{"wg0":{"if_name":"wg0",)"
         R"("private_key":")" +
             priv + R"(","addresses":["bad"]}}}})",
         false},
        {"update: value at a private key path", "network:update",
         update(R"([{"op":"replace","path":"/interfaces/wg0/private_key","value":")" + priv +
                R"("}])"),
         true},
        {"update: value at a preshared key path, test op", "network:update",
         update(R"([{"op":"test","path":"/interfaces/wg0/peers/site-a/preshared_key","value":")" +
                psk + R"("}])"),
         true},
        {"update: key path spelled otherwise", "network:update",
         update(R"([{"op":"add","path":"/interfaces/wg0/Private_Key","value":")" + priv + R"("}])"),
         true},
        {"update: value inside a key path", "network:update",
         update(R"([{"op":"add","path":"/interfaces/wg0/private_key/x","value":")" + priv +
                R"("}])"),
         false},
        {"update: a whole peer", "network:update",
         update(R"([{"op":"add","path":"/interfaces/wg0/peers/site-b","value":)" + peer + "}]"),
         true},
        {"update: a whole interface", "network:update",
         update(R"([{"op":"replace","path":"/interfaces/wg0","value":{"if_name":"wg0",)"
                R"("private_key":")" +
                priv + R"(","peers":{"site-b":)" + peer + "}}}]"),
         true},
        {"update: the whole document", "network:update",
         update(R"([{"op":"replace","path":"","value":)" + baseNetwork() + "}]"), true},
        {"update: operation list that is no list", "network:update",
         update(R"({"private_key":")" + priv + R"("})"), false},
        {"update: key added below a missing parent", "network:update",
         update(R"([{"op":"add","path":"/interfaces/wg7/private_key","value":")" + priv + R"("}])"),
         false},
        {"update: key copied into an address", "network:update",
         update(R"([{"op":"copy","from":"/interfaces/wg0/private_key",)"
                R"("path":"/interfaces/wg0/addresses/-1"}])"),
         false},
        {"update: preshared key copied into an allowed IP", "network:update",
         update(R"([{"op":"copy","from":"/interfaces/wg0/peers/site-a/preshared_key",)"
                R"("path":"/interfaces/wg0/peers/site-a/allowed_ips/0"}])"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        seed(1);
        LogCapture logs;
        deliver(c.event, c.data);
        const Emitted acks = emitted();
        ASSERT_EQ(acks.size(), 1u);
        // Each case yields exactly one ack, and its success must match acked; the full ack is
        // printed on a mismatch.
        EXPECT_EQ(acks[0].second.at("success"), c.acked) << acks[0].second.dump();
        bool maskShown = false;
        for (const auto& line : logs.messages()) {
            EXPECT_EQ(line.find(priv), std::string::npos) << line;
            EXPECT_EQ(line.find(psk), std::string::npos) << line;
            // Requiring the mask in at least one line makes a case fail when the key was simply
            // never logged, rather than masked.
            maskShown = maskShown || line.find("<redacted>") != std::string::npos;
        }
        EXPECT_TRUE(maskShown) << "the key was logged, masked";
    }
}

}  // namespace
}  // namespace vantra::handlers::testing
