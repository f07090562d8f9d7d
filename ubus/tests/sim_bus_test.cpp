// The bus client against a scripted daemon: message shapes and the awkward moments of the protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "orso/ubus.h"
#include "scripted_daemon.h"

namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace ubus = orso::ubus;

TEST(SimBus, SendsRequestsAndMatchesRepliesBySeq) {
    ScriptedDaemon daemon([](ScriptedPeer& peer) {
        ordered_json lookup = peer.receive();
        // The client picks the sequence number, so only its type is pinned, and the expected
        // message copies it back; comparing dump() of ordered_json also checks the key order op,
        // seq, object.
        ASSERT_TRUE(lookup["seq"].is_number_integer());
        EXPECT_EQ(
            lookup.dump(),
            ordered_json({{"op", "lookup"}, {"seq", lookup["seq"]}, {"object", "uci"}}).dump());
        // Status 0 answers the lookup, which is what bus->lookup("uci") returns.
        peer.reply(lookup, 0);

        ordered_json call = peer.receive();
        // Each request gets its own seq, so each reply can match only one request.
        EXPECT_NE(call["seq"], lookup["seq"]);
        // The 1500 ms timeout passed to call travels as "timeout":1500 after args, and args keep
        // the caller's member order (config before b).
        EXPECT_EQ(call.dump(), ordered_json::parse(R"({"op":"call","seq":)" + call["seq"].dump() +
                                                   R"(,"object":"uci","method":"get",)"
                                                   R"("args":{"config":"x","b":1},"timeout":1500})")
                                   .dump());
        // Replies to other requests and lines that are no message are not the answer.
        ordered_json stray = call;
        // A reply with seq+100 and status 9: a client that took the next reply regardless of seq
        // would return 9 instead of the 0 sent afterwards.
        stray["seq"] = call["seq"].get<int>() + 100;
        peer.reply(stray, 9);
        peer.send_line("not json");
        peer.send_line("[1]");
        // A reply whose seq is a string can match no request and must be dropped without ending
        // the call.
        peer.send(ordered_json{{"op", "reply"}, {"seq", "x"}, {"status", 9}});
        // Data with "z" before "a" checks that the client keeps the reply's member order rather
        // than sorting it.
        peer.reply(call, 0, ordered_json::parse(R"({"z":"last","a":[1]})"));

        // The third request is lookup("nothing"); the client passes the status through unchanged,
        // so the 4 sent here must equal ubus::not_found.
        ordered_json second = peer.receive();
        peer.reply(second, 4);
    });
    std::unique_ptr<ubus::Bus> bus = ubus::connect(daemon.path().c_str());
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->lookup("uci"), 0);
    ubus::Reply reply =
        bus->call("uci", "get", ordered_json::parse(R"({"config":"x","b":1})"), milliseconds(1500));
    EXPECT_EQ(reply.status, 0);
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(reply.data->dump(), R"({"z":"last","a":[1]})");
    EXPECT_EQ(bus->lookup("nothing"), ubus::not_found);
}

// A reply without a data member leaves Reply::data empty, which differs from an empty object.
TEST(SimBus, AReplyWithoutDataHasNone) {
    ScriptedDaemon daemon([](ScriptedPeer& peer) { peer.reply(peer.receive(), 0); });
    std::unique_ptr<ubus::Bus> bus = ubus::connect(daemon.path().c_str());
    ASSERT_TRUE(bus);
    ubus::Reply reply = bus->call("uci", "commit", ordered_json::object(), milliseconds(1000));
    EXPECT_EQ(reply.status, 0);
    EXPECT_FALSE(reply.data);
}

// The daemon never answers; its second receive returns null only once the client closes the
// connection.
TEST(SimBus, AReplyThatNeverComesTimesOut) {
    ScriptedDaemon daemon([](ScriptedPeer& peer) {
        EXPECT_EQ(peer.receive()["op"], "call");
        // Silent until the client hangs up.
        EXPECT_TRUE(peer.receive().is_null());
    });
    std::unique_ptr<ubus::Bus> bus = ubus::connect(daemon.path().c_str());
    ASSERT_TRUE(bus);
    auto start = Clock::now();
    ubus::Reply reply = bus->call("slow", "wait", ordered_json::object(), milliseconds(300));
    auto took = Clock::now() - start;
    EXPECT_EQ(reply.status, ubus::timeout);
    EXPECT_FALSE(reply.data);
    // The lower bound shows the client waited the whole timeout; the upper bound catches a wait
    // that ignores it.
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(2000));
    // Closing the connection ends the daemon's final receive with null, so its script can finish.
    bus.reset();
}

// The script returns after one receive and its end of the socket closes; the client must see end
// of stream instead of waiting out the 10-second timeout.
TEST(SimBus, ADaemonThatHangsUpMidCallFailsTheCallAtOnce) {
    ScriptedDaemon daemon([](ScriptedPeer& peer) { EXPECT_EQ(peer.receive()["op"], "call"); });
    std::unique_ptr<ubus::Bus> bus = ubus::connect(daemon.path().c_str());
    ASSERT_TRUE(bus);
    auto start = Clock::now();
    ubus::Reply reply = bus->call("uci", "get", ordered_json::object(), milliseconds(10000));
    EXPECT_EQ(reply.status, ubus::connection_failed);
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
    // The connection stays dead.
    EXPECT_EQ(bus->lookup("uci"), ubus::connection_failed);
}

// Invokes the daemon sends while a call waits for its reply are dispatched to the registered
// methods and answered in between.
TEST(SimBus, InvokesArrivingDuringACallAreServed) {
    ScriptedDaemon daemon([](ScriptedPeer& peer) {
        ordered_json add = peer.receive();
        EXPECT_EQ(add.dump(), ordered_json({{"op", "add_object"},
                                            {"seq", add["seq"]},
                                            {"object", "orso-agent"},
                                            {"methods", ordered_json::array({"publish", "quiet"})}})
                                  .dump());
        peer.reply(add, 0);
        ordered_json refused = peer.receive();
        EXPECT_EQ(refused["object"], "taken");
        // The refusal status is returned by add_object, and the object is not treated as
        // registered by the client.
        peer.reply(refused, ubus::invalid_argument);

        ordered_json call = peer.receive();
        // Each row is one invoke and the exact result the client must send: seq copied from the
        // invoke, status 0 with the handler's data, 0 without data for a handler returning
        // Reply{}, 3 for an unknown method, 4 for an object the client does not hold.
        const struct {
            const char* object;
            const char* method;
            ordered_json result;
        } invokes[] = {
            {"orso-agent",
             "publish",
             {{"op", "result"}, {"seq", 77}, {"status", 0}, {"data", {{"echo", "t"}}}}},
            {"orso-agent", "quiet", {{"op", "result"}, {"seq", 78}, {"status", 0}}},
            {"orso-agent", "missing", {{"op", "result"}, {"seq", 79}, {"status", 3}}},
            // An object whose registration was refused is not ours.
            {"taken", "publish", {{"op", "result"}, {"seq", 80}, {"status", 4}}},
        };
        for (const auto& invoke : invokes) {
            peer.send({{"op", "invoke"},
                       {"seq", invoke.result["seq"]},
                       {"object", invoke.object},
                       {"method", invoke.method},
                       {"args", {{"topic", "t"}}}});
            // Each invoke is answered before the next is sent, and only after all four does the
            // daemon reply to the pending call.
            EXPECT_EQ(peer.receive().dump(), invoke.result.dump()) << invoke.method;
        }
        peer.reply(call, 0, {{"done", true}});
    });
    std::unique_ptr<ubus::Bus> bus = ubus::connect(daemon.path().c_str());
    ASSERT_TRUE(bus);
    std::vector<ordered_json> seen;
    ubus::Methods methods;
    methods["publish"] = [&seen](const ordered_json& args) {
        seen.push_back(args);
        return ubus::Reply{0, ordered_json{{"echo", args["topic"]}}};
    };
    methods["quiet"] = [](const ordered_json&) { return ubus::Reply{}; };
    EXPECT_EQ(bus->add_object("orso-agent", methods), 0);
    EXPECT_EQ(bus->add_object("taken", methods), ubus::invalid_argument);

    ubus::Reply reply = bus->call("other", "go", ordered_json::object(), milliseconds(5000));
    EXPECT_EQ(reply.status, 0);
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(reply.data->dump(), R"({"done":true})");
    // Only publish records its arguments, so one entry means publish ran exactly once.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].dump(), R"({"topic":"t"})");
}

TEST(SimBus, ServeAnswersInvokesUntilStopped) {
    std::promise<void> answered;
    ScriptedDaemon daemon([&answered](ScriptedPeer& peer) {
        peer.reply(peer.receive(), 0);
        peer.send({{"op", "invoke"}, {"seq", 5}, {"object", "orso-agent"}, {"method", "publish"}});
        // The handler returns invalid_argument without data, so the result carries status 2 and no
        // data member.
        EXPECT_EQ(peer.receive().dump(), R"({"op":"result","seq":5,"status":2})");
        answered.set_value();
        // After stop, the bus.reset below closes the connection and this receive returns null.
        EXPECT_TRUE(peer.receive().is_null());
    });
    std::unique_ptr<ubus::Bus> bus = ubus::connect(daemon.path().c_str());
    ASSERT_TRUE(bus);
    ordered_json seen;
    ubus::Methods methods;
    methods["publish"] = [&seen](const ordered_json& args) {
        seen = args;
        return ubus::Reply{ubus::invalid_argument, std::nullopt};
    };
    ASSERT_EQ(bus->add_object("orso-agent", methods), 0);
    // serve blocks, so it runs on its own thread; it captures bus by reference, so served.get()
    // must finish before bus is reset.
    std::future<int> served = std::async(std::launch::async, [&bus] { return bus->serve(); });
    answered.get_future().wait();
    // 100 ms after one answered invoke serve is still running: it does not return after handling a
    // message.
    EXPECT_EQ(served.wait_for(milliseconds(100)), std::future_status::timeout);
    bus->stop();
    EXPECT_EQ(served.get(), 0);
    // Arguments missing from an invoke arrive as an empty object.
    EXPECT_EQ(seen.dump(), "{}");
    bus.reset();
}

TEST(SimBus, ASocketPathTooLongForAUnixAddressFails) {
    // A 200-byte path is too long for the path field of a Unix socket address, and connect returns
    // null.
    EXPECT_FALSE(ubus::connect(std::string(200, 'x').c_str()));
}

}  // namespace
