/*
 * Tests Bind, which decodes event data into a NetworkSpecPatch, and KeysInByteOrder, which sorts
 * object keys at every depth by bytes. The cases cover absent data, a whole patch, keys differing
 * only in case, a member of the wrong type, non-object data and invalid UTF-8.
 */
#include "dispatch/bind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "specs/json.h"

namespace vantra::dispatch {
namespace {

using specs::NetworkSpecPatch;
using transport::Event;
using transport::Payload;

// Wraps data in a network:update event; the other fields are fixed.
Event withData(std::optional<Payload> data) {
    return Event{"network:update", "network:update", std::move(data), "socketio", "sio:ctl:443"};
}

NetworkSpecPatch withMsgID(std::string msgID) {
    NetworkSpecPatch p;
    p.MsgID = std::move(msgID);
    return p;
}

TEST(Bind, DecodesDataWithTheRecordsOwnRules) {
    struct Case {
        const char* name;
        std::optional<Payload> data;
        NetworkSpecPatch want;  // when there is no error
        std::string err;        // empty: no error
    };
    // "MSG_ID" sorts before "msg_id", since upper-case letters are lower bytes. So it is read
    // first, and the exact key, read last, wins with "exact". On a type error, members decoded
    // before it stay set, so want still carries msg_id m2.
    const Case cases[] = {
        {"no data decodes null: an empty record", std::nullopt, {}, ""},
        {"a whole patch",
         Payload::parse(R"({"msg_id":"m1","config_id":"c1","from_gen":3,"to_gen":4,)"
                        R"("ops":[{"op":"remove","path":"/hosts"}]})"),
         {.MsgID = "m1",
          .ConfigID = "c1",
          .FromGeneration = 3,
          .ToGeneration = 4,
          .Ops = Payload::parse(R"([{"op":"remove","path":"/hosts"}])")},
         ""},
        {"keys are read in byte order, as the decoded value is written back",
         Payload::parse(R"({"msg_id":"exact","MSG_ID":"folded"})"), withMsgID("exact"), ""},
        {"a member of the wrong type", Payload::parse(R"({"msg_id":"m2","from_gen":"7"})"),
         withMsgID("m2"),
         "json: cannot unmarshal string into Go struct field NetworkSpecPatch.from_gen of type "
         "int"},
        {"not an object",
         Payload("text"),
         {},
         "json: cannot unmarshal string into Go value of type specs.NetworkSpecPatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = Bind<NetworkSpecPatch>(withData(c.data));
        EXPECT_EQ(got.error().message(), c.err);
        if (c.err.empty()) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(Bind, InvalidUtf8InDataIsReplacedNotFatal) {
    Payload data = Payload::object();
    // The byte 0xff is not valid UTF-8. The dump replaces it with U+FFFD's three bytes instead of
    // failing.
    data["msg_id"] = std::string("m\xff");
    auto got = Bind<NetworkSpecPatch>(withData(data));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->MsgID, "m\xef\xbf\xbd");
}

TEST(Bind, KeysInByteOrderAtAnyDepth) {
    const Payload data = Payload::parse(
        R"({"b":1,"a":{"z":[{"y":1,"x":2}],"Z":null},"\u00e9":true,"B":"text","":0})");
    // Bytes, not letters: "" < "B" < "Z" < "a" < "b" < "z" < UTF-8 0xc3 0xa9.
    EXPECT_EQ(KeysInByteOrder(data).dump(),
              R"({"":0,"B":"text","a":{"Z":null,"z":[{"x":2,"y":1}]},"b":1,")"
              "\xc3\xa9"
              R"(":true})");
    // Non-objects and an empty array pass through unchanged.
    EXPECT_EQ(KeysInByteOrder(Payload(7)), Payload(7));
    EXPECT_EQ(KeysInByteOrder(Payload::array()), Payload::array());
}

}  // namespace
}  // namespace vantra::dispatch
