/*
 * Tests the bridge client from the bottom up: rawMembers and decodeResponse are checked directly
 * on response bodies, then BridgeClient::Call is run end to end against a FakeBridge listening on
 * a real unix socket. Each client test calls serve() with an answer before Call, so the fake's
 * thread is already waiting to accept. request() then returns the exact line the client wrote.
 * Timing tests bound how long silent bridges, missing sockets and ended contexts take to fail,
 * using runtime::Clock.
 */
#include "ubus_bridge/client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "ubus_bridge/response.h"
#include "ubus_bridge/testing/fake_bridge.h"
#include "specs/json_decode.h"

namespace vantra::ubus_bridge {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

// The record the tests decode results into; starting it as "untouched" shows whether a failed call
// still ran the output.
struct Named {
    std::string name;
};

// Decodes {"name": text} into n.
Output into(Named& n) {
    // The lambda holds n by reference, so n must outlive every call of the returned Output. On
    // failure n keeps its old value: a parse error comes back as is, and a non-object or a missing
    // or non-string name gives "no name".
    return [&n](std::string_view text) -> orso::Error {
        auto parsed = specs::json_decode::Parse(text);
        if (!parsed) return parsed.error();
        specs::Json& j = *parsed;
        if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
            return orso::Error("no name");
        }
        n.name = j["name"];
        return {};
    };
}

using testing::FakeBridge;
using testing::reply;
using testing::silence;

TEST(RawMembers, KeepTheValuesTextAsReceived) {
    auto members = rawMembers(
        R"( {"a" : {"x": [1, "}", {"y":"\"]"}]} , "\u0065rror":  4 ,"s":"q\"{","n":null,"e":[]} )");
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 5u);
    EXPECT_EQ((*members)[0].first, "a");
    // The value of "a" runs to its own closing brace; the "}" and the escaped quote inside strings
    // are skipped over.
    EXPECT_EQ((*members)[0].second, R"({"x": [1, "}", {"y":"\"]"}]})");
    EXPECT_EQ((*members)[1].first, "error");
    EXPECT_EQ((*members)[1].second, "4");
    EXPECT_EQ((*members)[2].second, R"("q\"{")");
    EXPECT_EQ((*members)[3].second, "null");
    EXPECT_EQ((*members)[4].second, "[]");
}

TEST(RawMembers, NoneForTextThatIsNotAnObject) {
    // Empty text, scalars, arrays, unclosed objects and trailing text after a valid object must
    // all give no members.
    for (const char* text : {"", "4", "[1]", "null", "\"x\"", "{", "{\"a\":1", "{} x"}) {
        EXPECT_FALSE(rawMembers(text)) << text;
    }
    ASSERT_TRUE(rawMembers(" {} "));
    EXPECT_TRUE(rawMembers("{}")->empty());
}

// One decodeResponse case: the body, whether an output is passed, the expected error prefix, the
// raw texts of result and error, and the name left in the record.
struct DecodeCase {
    const char* body;
    bool withOut;
    const char* error;  // "" for success
    std::optional<std::string> result;
    std::optional<std::string> errorValue;
    const char* name;  // decoded into the output on success
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Body) {
    const DecodeCase& c = GetParam();
    // The record starts as "untouched", so cases that fail before the output runs can check that
    // it was never called.
    Named out{"untouched"};
    // When withOut is false an empty Output is passed, so decodeResponse must not decode into
    // anything.
    auto [resp, err] = decodeResponse(c.body, c.withOut ? into(out) : Output());
    // rfind(prefix, 0) == 0 checks that the message starts with c.error. An empty prefix matches
    // any message, so the next line checks separately whether an error is present at all.
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    EXPECT_EQ(static_cast<bool>(err), std::string(c.error) != "");
    EXPECT_EQ(resp.Result, c.result);
    EXPECT_EQ(resp.Error, c.errorValue);
    EXPECT_EQ(out.name, c.name);
}

// The "not json" case without an output succeeds, because an unparsable body is only an error when
// something must be decoded from it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Decode,
    ::testing::Values(
        DecodeCase{R"({"id":1,"result":{"name":"a"},"error":null})", true, "", R"({"name":"a"})",
                   "null", "a"},
        DecodeCase{"  {\"result\":{\"name\":\"a\"}}\n", true, "", R"({"name":"a"})", std::nullopt,
                   "a"},
        // A bare result is decoded as a whole.
        DecodeCase{R"({"name":"bare"})", true, "", std::nullopt, std::nullopt, "bare"},
        DecodeCase{R"({"result":null,"error":4})", true, "ubus error: 4", "null", "4", "untouched"},
        DecodeCase{R"({"error": {"code":  4, "m": "x"} })", true,
                   R"(ubus error: {"code":  4, "m": "x"})", std::nullopt,
                   R"({"code":  4, "m": "x"})", "untouched"},
        DecodeCase{R"({"error":"denied"})", false, R"(ubus error: "denied")", std::nullopt,
                   R"("denied")", "untouched"},
        // Keys match whatever the case of their letters; the last one wins.
        DecodeCase{R"({"Result":{"name":"x"},"RESULT":{"name":"y"},"Error":null})", true, "",
                   R"({"name":"y"})", "null", "y"},
        DecodeCase{"   ", true, "empty response from ubus", std::nullopt, std::nullopt,
                   "untouched"},
        DecodeCase{"not json", false, "", std::nullopt, std::nullopt, "untouched"},
        DecodeCase{"not json", true, "decode response: ", std::nullopt, std::nullopt, "untouched"},
        DecodeCase{"[1,2]", true, "decode response: ", std::nullopt, std::nullopt, "untouched"},
        DecodeCase{R"({"result":{"other":1}})", true, "decode result: ", R"({"other":1})",
                   std::nullopt, "untouched"},
        DecodeCase{R"({"result":{"other":1}})", false, "", R"({"other":1})", std::nullopt,
                   "untouched"}));

// Tabs, spaces, CR and LF around the body are dropped from Raw; the text inside is kept byte for
// byte.
TEST(Decode, RawIsTheTrimmedBody) {
    auto [resp, err] = decodeResponse("\t {\"result\":{}} \r\n", Output());
    EXPECT_FALSE(err);
    EXPECT_EQ(resp.Raw, "{\"result\":{}}");
}

// An empty path falls back to the default socket path; the limits are 3 s to dial and 5 s to read.
TEST(Client, NewClientDefaults) {
    BridgeClient c = NewClient("");
    EXPECT_EQ(c.SocketPath, "/var/run/ubus-rpc-bridge.sock");
    EXPECT_EQ(c.DialTimeout, 3s);
    EXPECT_EQ(c.ReadTimeout, 5s);
    EXPECT_EQ(NewClient("/x.sock").SocketPath, "/x.sock");
}

// The request must be a single line with its keys in the order id, object, method, params. Params
// keep their insertion order because Json is ordered_json.
TEST(Client, SendsOneRequestLineAndDecodesTheResult) {
    FakeBridge bridge;
    bridge.serve(reply(R"({"id":1,"result":{"name":"globals"},"error":null})"
                       "\n"));
    Named out;
    auto [resp, err] = NewClient(bridge.path())
                           .Call(runtime::Background(), "uci", "get",
                                 Json{{"config", "vantrad"}, {"section", "globals"}}, into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(
        bridge.request(),
        R"({"id":1,"object":"uci","method":"get","params":{"config":"vantrad","section":"globals"}})"
        "\n");
    EXPECT_EQ(out.name, "globals");
    EXPECT_EQ(resp.Result, R"({"name":"globals"})");
    EXPECT_EQ(resp.Error, "null");
}

// With no params, Call sends an empty object rather than null or nothing.
TEST(Client, ParamsDefaultToAnEmptyObject) {
    FakeBridge bridge;
    bridge.serve(reply("{\"result\":{}}\n"));
    auto [resp, err] =
        NewClient(bridge.path())
            .Call(runtime::Background(), "network.interface.wan", "status", std::nullopt, Output());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(bridge.request(),
              R"({"id":1,"object":"network.interface.wan","method":"status","params":{}})"
              "\n");
    EXPECT_EQ(resp.Raw, "{\"result\":{}}");
}

TEST(Client, BareObjectIsDecodedAsAWhole) {
    FakeBridge bridge;
    bridge.serve(reply("{\"name\":\"bare\"}\n"));
    Named out;
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.name, "bare");
}

// A non-null error fails the call and the output is not run, yet Raw still holds the trimmed body.
TEST(Client, BridgeErrorFailsTheCall) {
    FakeBridge bridge;
    bridge.serve(reply("{\"id\":1,\"result\":null,\"error\":4}\n"));
    Named out{"untouched"};
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "uci", "get", std::nullopt, into(out));
    EXPECT_EQ(err.message(), "ubus error: 4");
    EXPECT_EQ(resp.Raw, "{\"id\":1,\"result\":null,\"error\":4}");
    EXPECT_EQ(out.name, "untouched");
}

// The fake closes the connection after replying, so the end of the stream ends an answer that has
// no newline.
TEST(Client, AnswerWithoutNewlineEndsAtTheClose) {
    FakeBridge bridge;
    bridge.serve(reply(R"({"result":{"name":"closed"}})"));
    Named out;
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.name, "closed");
}

// Anything after the first newline is ignored, so out gets the first result.
TEST(Client, OnlyTheFirstLineIsRead) {
    FakeBridge bridge;
    bridge.serve(reply("{\"result\":{\"name\":\"first\"}}\n{\"result\":{\"name\":\"second\"}}\n"));
    Named out;
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.name, "first");
}

// 100000 bytes is more than one read returns, so the client must keep reading until the newline.
TEST(Client, LongAnswerSpansManyReads) {
    std::string name(100000, 'n');
    FakeBridge bridge;
    bridge.serve(reply("{\"result\":{\"name\":\"" + name + "\"}}\n"));
    Named out;
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.name, name);
}

// The fake closes the connection without sending a byte, which Call reports as an empty response.
TEST(Client, NothingReceived) {
    FakeBridge bridge;
    bridge.serve(reply(""));
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, Output());
    EXPECT_EQ(err.message(), "empty response from ubus");
}

// silence holds the connection open without answering, so the read can only end at the context's
// 300 ms deadline. The upper bound of 2 s shows that the 5 s ReadTimeout was not used. Raw stays
// empty because no body was read.
TEST(Client, SilentBridgeFailsAtTheContextsDeadline) {
    FakeBridge bridge;
    bridge.serve(silence);
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 300ms);
    auto start = Clock::now();
    auto [resp, err] = NewClient(bridge.path()).Call(ctx, "o", "m", std::nullopt, Output());
    auto took = Clock::now() - start;
    cancel();
    EXPECT_EQ(err.message(), "read response: i/o timeout");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(resp.Raw.empty());
}

// Background has no deadline, so the client's own 200 ms ReadTimeout limits the read.
TEST(Client, SilentBridgeFailsAfterTheReadTimeoutWithoutContextDeadline) {
    FakeBridge bridge;
    bridge.serve(silence);
    BridgeClient client = NewClient(bridge.path());
    client.ReadTimeout = 200ms;
    auto start = Clock::now();
    auto [resp, err] = client.Call(runtime::Background(), "o", "m", std::nullopt, Output());
    auto took = Clock::now() - start;
    EXPECT_EQ(err.message(), "read response: i/o timeout");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
}

// The pid makes the path unique to this process, and nothing listens there. The connect fails at
// once with ENOENT instead of waiting out the dial limit, and the errno stays testable through the
// wrapped error.
TEST(Client, MissingSocketFailsAtOnce) {
    std::string path = "/tmp/bridge-test-missing-" + std::to_string(::getpid()) + ".sock";
    auto start = Clock::now();
    auto [resp, err] =
        NewClient(path).Call(runtime::Background(), "o", "m", std::nullopt, Output());
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(err.message(),
              "dial ubus socket: dial unix " + path + ": connect: no such file or directory");
    EXPECT_TRUE(err.is_errno(ENOENT));
}

// The context is canceled before Call, so Call reports the cancellation as a dial failure.
TEST(Client, EndedContextDoesNotDial) {
    FakeBridge bridge;
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    cancel();
    auto [resp, err] = NewClient(bridge.path()).Call(ctx, "o", "m", std::nullopt, Output());
    EXPECT_EQ(err.message(), "dial ubus socket: context canceled");
}

// The socket path does not exist, so each expected message proves the arguments were checked
// before any dial. The byte \xff is not valid UTF-8, so serializing the params fails.
TEST(Client, ArgumentsAreCheckedBeforeDialling) {
    BridgeClient client = NewClient("/nonexistent/bridge.sock");
    EXPECT_EQ(client.Call(runtime::Background(), "", "m", std::nullopt, Output()).second.message(),
              "object required");
    EXPECT_EQ(client.Call(runtime::Background(), "o", "", std::nullopt, Output()).second.message(),
              "method required");
    // JSON text must be UTF-8.
    auto [resp, err] =
        client.Call(runtime::Background(), "o", "m", Json{{"bad", "\xff"}}, Output());
    EXPECT_EQ(err.message().rfind("marshal request: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace vantra::ubus_bridge
