/*
 * Tests SendAck in two ways. A table of cases checks both log lines and the single emitted record,
 * down to key order. A second test sends through a multiplexer: an ack waits in the queue while no
 * transport is up, then goes to whichever transport is active.
 */
#include "dispatch/ack.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/registry.h"
#include "orso/testing/log_capture.h"
#include "transport/mux.h"
#include "transport/testing/fake_transport.h"

namespace vantra::dispatch {
namespace {

using transport::Payload;
using transport::testing::FakeTransport;
using orso::testing::LogCapture;

TEST(SendAck, LogsAndSendsTheRecordForItsEvent) {
    // Each case holds SendAck's inputs, the exact log lines in order, and the expected record or
    // none.
    struct Case {
        const char* name;
        std::string event;
        std::string msgID;
        bool success;
        orso::Error err;
        std::vector<std::string> logs;
        std::optional<Payload> sent;  // none: nothing sent
    };
    // The log quotes and escapes the error text, while the record carries it raw. An empty msgID
    // is still sent, and a record with no error text has no "error" key.
    const Case cases[] = {
        {"an error overrides the verdict",
         "network:updated",
         "m1",
         true,
         orso::Error("boom"),
         {"preparing ack: event=network:updated msgID=m1 success=false error=\"boom\"",
          "emitting ack: event=network:updated msgID=m1 payload={MsgID:m1 Success:false "
          "Error:boom}"},
         Payload::parse(R"({"msg_id":"m1","success":false,"error":"boom"})")},
        {"success without error has no error key",
         "network:cold-start:ack",
         "m-17",
         true,
         {},
         {"preparing ack: event=network:cold-start:ack msgID=m-17 success=true error=\"\"",
          "emitting ack: event=network:cold-start:ack msgID=m-17 payload={MsgID:m-17 "
          "Success:true Error:}"},
         Payload::parse(R"({"msg_id":"m-17","success":true})")},
        {"failure of an undecodable message, error text quoted with escapes",
         "network:destroyed",
         "",
         false,
         orso::Error("bad \"gen\"\tx"),
         {"preparing ack: event=network:destroyed msgID= success=false error=\"bad "
          "\\\"gen\\\"\\tx\"",
          "emitting ack: event=network:destroyed msgID= payload={MsgID: Success:false "
          "Error:bad \"gen\"\tx}"},
         Payload::parse(R"({"msg_id":"","success":false,"error":"bad \"gen\"\tx"})")},
        {"failure without an error text",
         "network:updated",
         "m2",
         false,
         {},
         {"preparing ack: event=network:updated msgID=m2 success=false error=\"\"",
          "emitting ack: event=network:updated msgID=m2 payload={MsgID:m2 Success:false "
          "Error:}"},
         Payload::parse(R"({"msg_id":"m2","success":false})")},
        {"the request's name is not an ack",
         "network:cold-start",
         "m3",
         true,
         {},
         {"preparing ack: event=network:cold-start msgID=m3 success=true error=\"\"",
          "unknown ack event: network:cold-start"},
         std::nullopt},
        {"names compare case-sensitively",
         "Network:Updated",
         "m4",
         true,
         {},
         {"preparing ack: event=Network:Updated msgID=m4 success=true error=\"\"",
          "unknown ack event: Network:Updated"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh transport. Wiring it makes it the emitter, replacing the previous
        // case's transport.
        auto t = std::make_shared<FakeTransport>("socketio", "t0");
        Wire(t);
        std::vector<std::string> logged;
        {
            LogCapture logs;
            SendAck(c.event, c.msgID, c.success, c.err);
            logged = logs.messages();
        }
        EXPECT_EQ(logged, c.logs);
        auto sent = t->Emitted();
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, c.event);
            EXPECT_EQ(sent[0].second, *c.sent);
            // JSON equality ignores key order, so the dumped text is compared too, to pin msg_id,
            // success, error.
            EXPECT_EQ(sent[0].second.dump(), c.sent->dump()) << "keys in record order";
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

TEST(SendAck, GoesThroughTheActiveTransportOrWaitsInTheQueue) {
    auto t0 = std::make_shared<FakeTransport>("socketio", "t0");
    auto t1 = std::make_shared<FakeTransport>("socketio", "t1");
    // With queueing on, an emit made while no transport is up is held, up to 100 entries.
    auto mux = transport::NewMux({.PreferPrimary = true, .QueueWhenDown = true, .QueueCap = 100},
                                 {t0, t1});
    // An acknowledgement sent from inside a handler, on the delivering transport's thread.
    Register("ack-test:network:update",
             [](const transport::Event&) { SendAck(kAckNetworkUpdated, "from-handler", true); });
    Wire(mux);
    LogCapture logs;  // SendAck's own lines

    // Neither transport has reported up yet, so the ack is held in the queue.
    SendAck(kAckNetworkColdStart, "queued", true);
    EXPECT_TRUE(t0->Emitted().empty());
    EXPECT_TRUE(t1->Emitted().empty());

    // Once t1 is up it becomes active, and the queued ack is flushed to it.
    t1->Report(true);
    ASSERT_EQ(t1->Emitted().size(), 1u);
    EXPECT_EQ(t1->Emitted()[0].second["msg_id"], "queued");

    // t0 coming up takes over. The handler's ack, sent while t0 delivers, goes to t0, and t1 gets
    // nothing more.
    t0->Report(true);
    t0->Deliver("ack-test:network:update", Payload::object());
    ASSERT_EQ(t0->Emitted().size(), 1u);
    EXPECT_EQ(t0->Emitted()[0].first, "network:updated");
    EXPECT_EQ(t0->Emitted()[0].second["msg_id"], "from-handler");
    EXPECT_EQ(t1->Emitted().size(), 1u);
}

}  // namespace
}  // namespace vantra::dispatch
