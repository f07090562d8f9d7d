/*
 * Tests the ready notice in two ways: the exact JSON of the payload for several instants and
 * offsets, and its single delayed emission through a fake transport that records each emitted
 * event.
 */
#include "ready/notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "transport/testing/fake_transport.h"

namespace vantra::ready {
namespace {

using namespace std::chrono_literals;
using transport::testing::FakeTransport;

// Builds a time from nanoseconds since the epoch plus a UTC offset in seconds; the offset only
// changes how the same instant would be shown locally.
orso::Time at(std::chrono::nanoseconds sinceEpoch, std::chrono::seconds offset) {
    return orso::Time(orso::SysTime(sinceEpoch), offset);
}

TEST(NoticePayload, CarriesTheIdentityAndTheTimeInUtc) {
    store::RuntimeConfig cfg;
    cfg.MacID = "aa:bb:cc:00:11:22";
    cfg.TenantID = "t1";
    struct Case {
        std::chrono::nanoseconds since;
        std::chrono::seconds offset;
        const char* ts;
    };
    // Every case is the same instant, 1709294400 s, with a different fraction and offset: 500 ms
    // is written ".5", 120 ms ".12", zero leaves no fraction, and the +3600 s and -7200 s offsets
    // are still written with Z.
    const Case cases[] = {
        {1709294400s + 500ms, 3600s, "2024-03-01T12:00:00.5Z"},  // written in UTC, not +01:00
        {1709294400s, 0s, "2024-03-01T12:00:00Z"},               // no fraction
        {1709294400s + 123456789ns, -7200s, "2024-03-01T12:00:00.123456789Z"},
        {1709294400s + 120ms, 0s, "2024-03-01T12:00:00.12Z"},
    };
    for (const auto& c : cases) {
        const auto payload = noticePayload(cfg, at(c.since, c.offset));
        // The whole dumped string is compared, so key names, value quoting and field order all
        // have to match exactly.
        EXPECT_EQ(payload.dump(),
                  std::string(R"({"mac_address":"aa:bb:cc:00:11:22","tenant_id":"t1","ts":")") +
                      c.ts + "\"}");
    }
}

TEST(OnReady, EmitsTheNoticeOnceAfterOneAndAHalfSecondsWithTheSettingsGivenToIt) {
    auto t = std::make_shared<FakeTransport>("socketio", "sio:test");
    store::RuntimeConfig cfg;
    cfg.MacID = "aa:bb:cc:00:11:22";
    cfg.TenantID = "t1";
    const auto before = orso::Time::now();
    OnReady(cfg, dispatch::New(t));
    cfg.TenantID = "changed";  // later settings are not used
    // At 1400 ms the 1500 ms timer has not fired yet; after the second sleep (1700 ms in all) it
    // has, with 200 ms of slack.
    std::this_thread::sleep_for(1400ms);
    EXPECT_TRUE(t->Emitted().empty());
    std::this_thread::sleep_for(300ms);
    const auto emitted = t->Emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "vantra:test");
    const auto& payload = emitted[0].second;
    EXPECT_EQ(payload["mac_address"], "aa:bb:cc:00:11:22");
    EXPECT_EQ(payload["tenant_id"], "t1");
    const auto ts = payload["ts"].get<std::string>();
    ASSERT_EQ(ts.back(), 'Z') << ts;
    // The time is taken when the notice is sent.
    const auto sentAfter = orso::format_rfc3339nano(
        orso::Time(before.instant() + std::chrono::milliseconds(1400), {}));
    // Only the first 19 characters, date and time to the second, are compared as strings; the
    // fixed-width format makes string order follow time order. The sent time must be at least
    // before + 1.4 s, which shows the clock is read when the notice fires and not when OnReady
    // runs.
    EXPECT_GE(ts.substr(0, 19), sentAfter.substr(0, 19)) << ts << " " << sentAfter;
}

}  // namespace
}  // namespace vantra::ready
