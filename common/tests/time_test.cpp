#include "orso/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

orso::Time at(sys_days day, nanoseconds since_midnight, seconds offset = {}) {
    return orso::Time(day + since_midnight, offset);
}

TEST(Time, Rfc3339Nano) {
    constexpr sys_days kDay = 2024y / March / 1;
    struct Case {
        orso::Time t;
        const char* want;
    } cases[] = {
        {orso::Time(), "0001-01-01T00:00:00Z"},
        {at(kDay, 12h), "2024-03-01T12:00:00Z"},
        {at(kDay, 12h + 1ns), "2024-03-01T12:00:00.000000001Z"},
        {at(kDay, 12h + 500ms), "2024-03-01T12:00:00.5Z"},
        {at(kDay, 12h + 120ms + 30us), "2024-03-01T12:00:00.12003Z"},
        {at(kDay, 12h + 999999999ns), "2024-03-01T12:00:00.999999999Z"},
        {at(sys_days(2099y / December / 31), 23h + 59min + 59s + 250ms), "2099-12-31T23:59:59.25Z"},
        {at(sys_days(2038y / January / 19), 3h + 14min + 8s), "2038-01-19T03:14:08Z"},
        {at(sys_days(1970y / January / 1), 0s), "1970-01-01T00:00:00Z"},
        // The instant is UTC; the text shows it in the time's own zone.
        {at(kDay, 12h, 3600s), "2024-03-01T13:00:00+01:00"},
        {at(kDay, 1h, -5h - 30min), "2024-02-29T19:30:00-05:30"},
    };
    for (const Case& c : cases) EXPECT_EQ(orso::format_rfc3339nano(c.t), c.want);
}

TEST(Time, OrderingAndZero) {
    orso::Time zero;
    orso::Time a = orso::Time::now();
    orso::Time b(a.instant() + 1ns, a.utc_offset());
    EXPECT_TRUE(zero.is_zero());
    EXPECT_FALSE(a.is_zero());
    EXPECT_LT(zero, a);
    EXPECT_LT(a, b);
    EXPECT_EQ(a, orso::Time(a.instant(), 7200s));  // same instant, other zone
    EXPECT_EQ(a.utc().utc_offset(), 0s);
    EXPECT_EQ(a.utc(), a);
    EXPECT_EQ(zero.utc(), zero);
}

TEST(Time, NowIsUtcTextInUtc) {
    // Whatever the local zone, the UTC form ends in Z and reads back as the same second.
    orso::Time now = orso::Time::now();
    std::string text = orso::format_rfc3339nano(now.utc());
    EXPECT_EQ(text.back(), 'Z');
    auto secs = floor<seconds>(now.instant());
    auto day = floor<days>(secs);
    year_month_day date(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    EXPECT_EQ(text.substr(0, 11), buf);
}

}  // namespace
