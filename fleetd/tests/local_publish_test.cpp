// The publish method of the local publish service: topic expansion, argument checks, payload
// texts and the replies, without a bus. No MQTT session exists here, so publishing is refused.
#include <gtest/gtest.h>

#include "agent.h"
#include "local_publish.h"
#include "log_capture.h"

namespace fleetd {
namespace {

// Shared by the topic cases and the handler fixture.
constexpr const char* kTenant = "tenant-7";
constexpr const char* kMac = "02:00:00:00:00:01";

struct TopicCase {
    std::string topic;
    std::string tenant;
    std::string final_topic;
};

// Leading slashes are dropped. The first element is the prefix, cut to 63 characters, with tenant
// and MAC inserted after it. A topic with no "/" goes whole under "data". Empty trailing elements
// vanish, so "events///" ends at the MAC.
TEST(LocalPublishTopic, ExpandsEveryForm) {
    // A prefix of 64 characters shows the cut; one of 63 shows the length that is kept.
    const std::string p64(64, 'p');
    const std::string p63(63, 'p');
    const TopicCase cases[] = {
        {"status", kTenant, "data/tenant-7/02:00:00:00:00:01/status"},
        {"/status", kTenant, "data/tenant-7/02:00:00:00:00:01/status"},
        {"//events//alarm", kTenant, "events/tenant-7/02:00:00:00:00:01/alarm"},
        {"events/a/b", kTenant, "events/tenant-7/02:00:00:00:00:01/a/b"},
        {"events/", kTenant, "events/tenant-7/02:00:00:00:00:01"},
        {"events///", kTenant, "events/tenant-7/02:00:00:00:00:01"},
        {p63 + "/x", kTenant, p63 + "/tenant-7/02:00:00:00:00:01/x"},
        {p64 + "/x", kTenant, p63 + "/tenant-7/02:00:00:00:00:01/x"},
        {p64 + "/", kTenant, p63 + "/tenant-7/02:00:00:00:00:01"},
        // Only a prefix is cut; a topic without "/" stays whole.
        {p64, kTenant, "data/tenant-7/02:00:00:00:00:01/" + p64},
        // Before enrollment the tenant element is empty.
        {"status", "", "data//02:00:00:00:00:01/status"},
        {"events/alarm", "", "events//02:00:00:00:00:01/alarm"},
    };
    for (const TopicCase& c : cases) {
        EXPECT_EQ(expand_topic(c.topic, c.tenant, kMac), c.final_topic) << c.topic;
    }
}

struct ArgumentCase {
    Json args;
    int status;
    std::string reply;
};

// A reply without data prints "(no data)", so a comparison still fails readably instead of
// dereferencing nothing.
std::string dump(const orso::ubus::Reply& reply) {
    return reply.data ? reply.data->dump() : "(no data)";
}

// Checks run in this order: a topic that is missing or not a string, or a missing message, gives
// "required". Then an empty topic is checked, even if the message is also empty. Then an empty
// message. Last comes serialization, which fails with status 9.
TEST(LocalPublishArguments, ErrorsInTheirOrder) {
    const std::string required =
        R"({"status":"error","error":"invalid_argument","detail":"topic and message are required"})";
    const std::string empty_topic =
        R"({"status":"error","error":"invalid_argument","detail":"topic must be non-empty"})";
    const std::string empty_message =
        R"({"status":"error","error":"invalid_argument","detail":"message must be non-empty"})";
    const ArgumentCase cases[] = {
        {Json::object(), 2, required},
        {{{"topic", "status"}}, 2, required},
        {{{"message", "x"}}, 2, required},
        {{{"topic", ""}}, 2, required},
        // A topic that is no string is as good as missing.
        {{{"topic", 5}, {"message", "x"}}, 2, required},
        {{{"topic", ""}, {"message", ""}}, 2, empty_topic},
        {{{"topic", ""}, {"message", {{"a", 1}}}}, 2, empty_topic},
        {{{"topic", "status"}, {"message", ""}}, 2, empty_message},
        // Text that is not UTF-8 has no JSON form.
        {{{"topic", "status"}, {"message", {{"a", "\xff"}}}}, 9,
         R"({"status":"error","error":"serialization_failed"})"},
    };
    for (const ArgumentCase& c : cases) {
        auto read = read_publish_arguments(c.args);
        // read_publish_arguments yields either a PublishRequest or a Reply; a null pointer here
        // means it wrongly accepted the arguments.
        const auto* reply = std::get_if<orso::ubus::Reply>(&read);
        ASSERT_TRUE(reply) << c.args.dump();
        EXPECT_EQ(reply->status, c.status) << c.args.dump();
        EXPECT_EQ(dump(*reply), c.reply) << c.args.dump();
    }
}

struct PayloadCase {
    Json message;
    std::string payload;
};

// The topic comes back unexpanded, and member order is kept ("b" before "a").
TEST(LocalPublishArguments, StringsAsTheyAreOtherValuesAsCompactJson) {
    const PayloadCase cases[] = {
        {Json::parse(R"({"a":1})"), R"({"a":1})"},
        {Json::parse(R"({ "b" : [1, 2], "a" : {"c": null} })"), R"({"b":[1,2],"a":{"c":null}})"},
        {Json::parse(R"([1, "x"])"), R"([1,"x"])"},
        {Json::parse(R"("plain \"text\"")"), R"(plain "text")"},
        {Json::parse("42"), "42"},
        {Json::parse("true"), "true"},
        {Json::parse("null"), "null"},
        // A string message is never re-encoded, whatever it holds.
        {"\xff raw", "\xff raw"},
    };
    for (const PayloadCase& c : cases) {
        auto read = read_publish_arguments({{"topic", "/status"}, {"message", c.message}});
        const auto* request = std::get_if<PublishRequest>(&read);
        ASSERT_TRUE(request) << c.payload;
        EXPECT_EQ(request->topic, "/status");
        EXPECT_EQ(request->payload, c.payload);
    }
    auto read = read_publish_arguments({{"topic", "status"}, {"message", {{"a", 1}}}});
    ASSERT_TRUE(std::holds_alternative<PublishRequest>(read));
    // Compact output of {"a":1} is exactly 7 bytes, which shows no spaces are added.
    EXPECT_EQ(std::get<PublishRequest>(read).payload.size(), 7u);
}

// Sets process-wide agent state; with mqtt_connected false, every accepted publish fails with
// status 9, "publish_failed" and a logged rc=4.
class LocalPublishHandler : public testing::Test {
  protected:
    void SetUp() override {
        set_tenant_id(kTenant);
        agent().mac_address = kMac;
        agent().mqtt_connected = false;
    }
};

// The final topic is logged at DEBUG before the publish is attempted, and the failure reply
// carries that expanded topic.
TEST_F(LocalPublishHandler, RefusedWhileDisconnectedWithTheFinalTopic) {
    LogCapture& log = fresh_log();
    orso::ubus::Reply reply = handle_publish({{"topic", "//events//alarm"}, {"message", {{"a", 1}}}});
    EXPECT_EQ(reply.status, 9);
    EXPECT_EQ(dump(reply),
              R"({"status":"error","error":"publish_failed","topic":"events/tenant-7/02:00:00:00:00:01/alarm"})");
    EXPECT_EQ(log.messages(ORSOLOG_DEBUG),
              std::vector<std::string>{"final_topic=events/tenant-7/02:00:00:00:00:01/alarm"});
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              std::vector<std::string>{"UBUS publish failed: topic=events/tenant-7/02:00:00:00:00:01/alarm rc=4"});
    EXPECT_TRUE(log.messages(ORSOLOG_INFO).empty());
}

// head is 32 characters, so the final topics are 510 and 511 characters long; 511 is refused.
TEST_F(LocalPublishHandler, TopicOf511CharactersIsTooLong) {
    const std::string head = "data/tenant-7/02:00:00:00:00:01/";
    const std::string fits(510 - head.size(), 'n');
    const std::string too_long(511 - head.size(), 'n');

    LogCapture& log = fresh_log();
    orso::ubus::Reply reply = handle_publish({{"topic", fits}, {"message", "x"}});
    // Past the length check: only the missing session refuses it.
    EXPECT_EQ(dump(reply), R"({"status":"error","error":"publish_failed","topic":")" + head + fits + R"("})");

    log.clear();
    reply = handle_publish({{"topic", too_long}, {"message", "x"}});
    EXPECT_EQ(reply.status, 9);
    // The length refusal also uses status 9 but has its own error name.
    EXPECT_EQ(dump(reply), R"({"status":"error","error":"topic_too_long"})");
    // The final topic is logged even when it is too long, but the refusal logs no error or
    // warning.
    EXPECT_EQ(log.messages(ORSOLOG_DEBUG), std::vector<std::string>{"final_topic=" + head + too_long});
    EXPECT_TRUE(log.messages(ORSOLOG_ERROR).empty());
    EXPECT_TRUE(log.messages(ORSOLOG_WARN).empty());  // nothing reached the MQTT side
}

// Refusals are decided on the normalized topic, so "/cmd//actions" is caught. Each gets status 6
// and exactly one error line.
TEST_F(LocalPublishHandler, TheAgentsOwnCommandTopicsAreRefused) {
    // Published, they would come back from the broker as the controller's commands.
    for (const char* topic : {"cmd/bulk_config", "/cmd//actions", "control/vantra_conf", "cmd/conf_req"}) {
        LogCapture& log = fresh_log();
        orso::ubus::Reply reply = handle_publish({{"topic", topic}, {"message", {{"action", "reboot"}}}});
        EXPECT_EQ(reply.status, 6) << topic;
        EXPECT_EQ(dump(reply),
                  R"({"status":"error","error":"permission_denied","detail":"the agent's command topics are refused"})");
        EXPECT_EQ(log.messages(ORSOLOG_ERROR).size(), 1u) << topic;
    }
    // Answers on the command family and names it does not take are not commands.
    for (const char* topic : {"cmd/bulk_config_response", "cmd/actions/extra", "data/actions", "control/config_request"}) {
        orso::ubus::Reply reply = handle_publish({{"topic", topic}, {"message", "x"}});
        // No "permission_denied" anywhere in the reply text.
        EXPECT_EQ(dump(reply).find("permission_denied"), std::string::npos) << topic;
        EXPECT_EQ(reply.status, 9) << topic;  // publish_failed: no session in this test
    }
}

// Argument errors are answered before the topic is expanded, so not even the DEBUG final_topic
// line is logged.
TEST_F(LocalPublishHandler, ArgumentErrorsAreAnsweredBeforeAnyTopic) {
    LogCapture& log = fresh_log();
    orso::ubus::Reply reply = handle_publish({{"topic", "status"}, {"message", ""}});
    EXPECT_EQ(reply.status, 2);
    EXPECT_EQ(dump(reply), R"({"status":"error","error":"invalid_argument","detail":"message must be non-empty"})");
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace fleetd
