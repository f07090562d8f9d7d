/*
 * Tests the Engine.IO and Socket.IO packet codec. DecodeEngine splits a frame into a type digit
 * and the rest, DecodeHandshake reads the open packet's JSON, DecodePacket parses a Socket.IO
 * payload, and the Encode functions build the frames the client sends. Each table pairs an input
 * with its expected result. Every accepted DecodePacket case is also passed through EncodeFrame
 * and decoded again. Refused packets are checked against their exact error text.
 */
#include "socketio_client/packet.h"

#include <gtest/gtest.h>

namespace vantra::socketio_client {
namespace {

// One row of the Engine.IO table: a nullopt type means the frame must be refused, and data is then
// not checked.
struct EngineCase {
    const char* frame;
    std::optional<EngineType> type;
    const char* data;
};

TEST(DecodeEngine, Table) {
    // The first character picks the type and the rest is kept verbatim, so "42[\"a\"]" gives
    // Message with data "2[\"a\"]". An empty frame, the digit 7, a frame led by 'b' and one led by
    // a letter all decode to nothing.
    const EngineCase cases[] = {
        {"0{\"sid\":\"a\"}", EngineType::Open, "{\"sid\":\"a\"}"},
        {"1", EngineType::Close, ""},
        {"2", EngineType::Ping, ""},
        {"3probe", EngineType::Pong, "probe"},
        {"42[\"a\"]", EngineType::Message, "2[\"a\"]"},
        {"5", EngineType::Upgrade, ""},
        {"6", EngineType::Noop, ""},
        {"", std::nullopt, ""},
        {"7", std::nullopt, ""},
        {"b4AAE=", std::nullopt, ""},
        {"x2", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto packet = DecodeEngine(c.frame);
        // ASSERT ends the test on a mismatch, so the *c.type below is only reached when a type is
        // expected.
        ASSERT_EQ(packet.has_value(), c.type.has_value()) << c.frame;
        if (!packet) continue;
        EXPECT_EQ(packet->type, *c.type) << c.frame;
        EXPECT_EQ(packet->data, c.data) << c.frame;
    }
}

// Both open packets decode, the one carrying maxPayload and the one without it, and a pingTimeout
// of 0 is kept as a value rather than refused.
TEST(DecodeHandshake, ReadsSocketIo4AndSocketIo3OpenPackets) {
    auto h = DecodeHandshake(
        R"({"sid":"rZAB","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->sid, "rZAB");
    EXPECT_EQ(h->ping_interval_ms, 25000u);
    EXPECT_EQ(h->ping_timeout_ms, 20000u);
    h = DecodeHandshake(R"({"sid":"x","upgrades":[],"pingInterval":500,"pingTimeout":0})");
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->ping_interval_ms, 500u);
    EXPECT_EQ(h->ping_timeout_ms, 0u);
}

// Each input must fail with a non-empty message: not an object, truncated, sid missing or not a
// string, no pingInterval, or an interval that is a string, negative, fractional, too large for an
// integer, 2^31 (one past the largest signed 32-bit value) or 2^64.
TEST(DecodeHandshake, RefusesMissingOrUnusableFields) {
    const char* cases[] = {
        "",
        "[]",
        "{",
        R"({"pingInterval":1,"pingTimeout":1})",
        R"({"sid":1,"pingInterval":1,"pingTimeout":1})",
        R"({"sid":"a","pingTimeout":1})",
        R"({"sid":"a","pingInterval":"25000","pingTimeout":1})",
        R"({"sid":"a","pingInterval":-1,"pingTimeout":1})",
        R"({"sid":"a","pingInterval":1.5,"pingTimeout":1})",
        R"({"sid":"a","pingInterval":1e30,"pingTimeout":1})",
        R"({"sid":"a","pingInterval":2147483648,"pingTimeout":1})",
        R"({"sid":"a","pingInterval":18446744073709551616,"pingTimeout":1})",
    };
    for (const auto* text : cases) {
        const auto h = DecodeHandshake(text);
        EXPECT_FALSE(h) << text;
        EXPECT_FALSE(h.error().message().empty()) << text;
    }
}

struct DecodeCase {
    const char* data;
    Packet expected;
};

// Json::parse throws on bad text by default, so every literal given to J must be valid JSON.
Json J(const char* text) {
    return Json::parse(text);
}

// Builds an expected packet with namespace "/", no ack id and no attachments by default; data is
// left unset when null is passed, as for a bare "0" or "1".
Packet P(PacketType type, const char* data = nullptr, std::string nsp = "/",
         std::optional<std::uint64_t> id = std::nullopt, std::uint32_t attachments = 0) {
    Packet packet;
    packet.type = type;
    packet.nsp = std::move(nsp);
    packet.id = id;
    packet.attachments = attachments;
    if (data) packet.data = J(data);
    return packet;
}

TEST(DecodePacket, Table) {
    using enum PacketType;
    // Digits between the type and the payload are the ack id ("212" is Event 12), a leading
    // "/name," sets the namespace (the comma may be left off at the end), and binary types carry
    // an attachment count ended by '-'. The last row holds the largest 64-bit unsigned id.
    const DecodeCase cases[] = {
        {R"(0{"sid":"abc"})", P(Connect, R"({"sid":"abc"})")},
        {"0", P(Connect)},
        {"1", P(Disconnect)},
        {R"(2["network:update",{"a":1}])", P(Event, R"(["network:update",{"a":1}])")},
        {R"(2["two",1,2])", P(Event, R"(["two",1,2])")},
        {R"(2["bare"])", P(Event, R"(["bare"])")},
        {R"(2[7,"x"])", P(Event, R"([7,"x"])")},
        {R"(212["a"])", P(Event, R"(["a"])", "/", 12)},
        {R"(2/admin,["a"])", P(Event, R"(["a"])", "/admin")},
        {R"(2/admin,5["a"])", P(Event, R"(["a"])", "/admin", 5)},
        {"1/admin,", P(Disconnect, nullptr, "/admin")},
        {"1/admin", P(Disconnect, nullptr, "/admin")},
        {"3[1]", P(Ack, "[1]")},
        {"37[]", P(Ack, "[]", "/", 7)},
        {R"(4{"message":"not allowed"})", P(ConnectError, R"({"message":"not allowed"})")},
        {R"(4"plain")", P(ConnectError, R"("plain")")},
        {R"(51-["bin",{"_placeholder":true,"num":0}])",
         P(BinaryEvent, R"(["bin",{"_placeholder":true,"num":0}])", "/", std::nullopt, 1)},
        {R"(62-3[{"_placeholder":true,"num":0}])",
         P(BinaryAck, R"([{"_placeholder":true,"num":0}])", "/", 3, 2)},
        {"218446744073709551615[\"a\"]", P(Event, R"(["a"])", "/", 18446744073709551615ull)},
    };
    for (const auto& c : cases) {
        const auto packet = DecodePacket(c.data);
        ASSERT_TRUE(packet) << c.data << ": " << packet.error().message();
        EXPECT_EQ(*packet, c.expected) << c.data;
        // What we would send for it decodes to the same packet.
        const auto frame = EncodeFrame(*packet);
        // EncodeFrame adds the Engine.IO message digit, so dropping that one character leaves the
        // Socket.IO payload for DecodePacket.
        ASSERT_EQ(frame[0], '4');
        const auto again = DecodePacket(std::string_view(frame).substr(1));
        ASSERT_TRUE(again) << frame << ": " << again.error().message();
        EXPECT_EQ(*again, c.expected) << frame;
    }
}

// Messages are compared exactly. Binary packets need a count of at least one ending in '-', and a
// count of 2^32 is refused. An ack id of 2^64 overflows. Connect needs an object, Disconnect takes
// no payload, and Ack needs an array. An event array must be non-empty, must not start with an
// object or null, and must not use a reserved name. ConnectError refuses an array, and truncated
// JSON or an invalid UTF-8 byte is refused.
TEST(DecodePacket, RefusesWhatTheReferenceParserRefuses) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "unknown packet type"},
        {"7", "unknown packet type"},
        {"x", "unknown packet type"},
        {"5-[\"a\"]", "illegal attachments"},
        {"50-[\"a\"]", "illegal attachments"},
        {"51[\"a\"]", "illegal attachments"},
        {"54294967296-[\"a\"]", "illegal attachments"},
        {"218446744073709551616[\"a\"]", "invalid ack id"},
        {"0[]", "invalid payload"},
        {"0\"sid\"", "invalid payload"},
        {"1{}", "invalid payload"},
        {"2{}", "invalid payload"},
        {"2[]", "invalid payload"},
        {"2[{}]", "invalid payload"},
        {"2[null]", "invalid payload"},
        {R"(2["connect"])", "invalid payload"},
        {R"(2["disconnect","x"])", "invalid payload"},
        {R"(2["connect_error"])", "invalid payload"},
        {"2[\"a\"", "invalid payload"},
        {"2abc", "invalid payload"},
        {"3{}", "invalid payload"},
        {"4[1]", "invalid payload"},
        {"2[\"\xff\"]", "invalid payload"},
    };
    for (const auto& [data, reason] : cases) {
        const auto packet = DecodePacket(data);
        EXPECT_FALSE(packet) << data;
        EXPECT_EQ(packet.error().message(), reason) << data;
    }
}

// EventName renders a numeric first element as text. FirstArgument is nullopt without a second
// element but a JSON null when that element is null. ConnectErrorMessage takes "message", a plain
// string as is, or else the dumped JSON. ConnectSid gives "" when sid is missing or not a string.
TEST(PacketViews, EventNameArgumentErrorAndSid) {
    auto p = DecodePacket(R"(2["network:update",{"a":1},"second"])");
    ASSERT_TRUE(p);
    EXPECT_EQ(EventName(*p), "network:update");
    EXPECT_EQ(FirstArgument(*p), J(R"({"a":1})"));
    p = DecodePacket(R"(2["bare"])");
    EXPECT_EQ(FirstArgument(*p), std::nullopt);
    p = DecodePacket(R"(2["null",null])");
    EXPECT_EQ(FirstArgument(*p), Json(nullptr));
    p = DecodePacket(R"(2[42,true])");
    EXPECT_EQ(EventName(*p), "42");

    p = DecodePacket(R"(4{"message":"device not allowed","data":{"x":1}})");
    EXPECT_EQ(ConnectErrorMessage(*p), "device not allowed");
    p = DecodePacket(R"(4"plain text")");
    EXPECT_EQ(ConnectErrorMessage(*p), "plain text");
    p = DecodePacket(R"(4{"code":3})");
    EXPECT_EQ(ConnectErrorMessage(*p), R"({"code":3})");

    p = DecodePacket(R"(0{"sid":"s1"})");
    EXPECT_EQ(ConnectSid(*p), "s1");
    p = DecodePacket(R"(0{"sid":5})");
    EXPECT_EQ(ConnectSid(*p), "");
    p = DecodePacket("0");
    EXPECT_EQ(ConnectSid(*p), "");
}

// EncodeConnect omits the auth object when the Json is null. EncodeEvent always writes a
// two-element array, with null standing in for an empty Json. A bad UTF-8 byte becomes U+FFFD.
// kPongFrame is a bare Engine.IO pong.
TEST(Encode, FramesTheClientSends) {
    EXPECT_EQ(EncodeConnect(J(R"({"tenant_id":"t1","mac_address":"aa:bb"})")),
              R"(40{"tenant_id":"t1","mac_address":"aa:bb"})");
    EXPECT_EQ(EncodeConnect(Json()), "40");
    EXPECT_EQ(EncodeEvent("network:cold-start:ack", J(R"({"msg_id":"m1","success":true})")),
              R"(42["network:cold-start:ack",{"msg_id":"m1","success":true}])");
    EXPECT_EQ(EncodeEvent("x", Json("a\"b")), R"(42["x","a\"b"])");
    EXPECT_EQ(EncodeEvent("x", Json()), R"(42["x",null])");
    // Invalid UTF-8 never stops an emit.
    EXPECT_EQ(EncodeEvent("x", Json("bad\xff")), "42[\"x\",\"bad\xEF\xBF\xBD\"]");
    EXPECT_EQ(EncodeDisconnect(), "41");
    EXPECT_EQ(kPongFrame, "3");
}

}  // namespace
}  // namespace vantra::socketio_client
