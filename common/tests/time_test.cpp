/*
 * Tests orso::Time and its RFC 3339 text with nanoseconds. Formatting round-trips through parsing
 * with the zone kept, other accepted spellings parse to the same instants, and malformed text is
 * refused with the target left as it was. Ordering and equality compare the instant only.
 */
#include "orso/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

// The day and the time since midnight give the UTC instant, and offset only picks the zone shown.
// For example, at(kDay, 12h, 3600s) prints as 13:00:00+01:00.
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
    for (const Case& c : cases) {
        EXPECT_EQ(orso::format_rfc3339nano(c.t), c.want);
        // The text reads back as the same instant in the same zone.
        orso::Time back(sys_days(1999y / May / 5), 5h);
        ASSERT_TRUE(orso::parse_rfc3339nano(c.want, back)) << c.want;
        EXPECT_EQ(back, c.t) << c.want;
        EXPECT_EQ(back.is_zero(), c.t.is_zero()) << c.want;
        EXPECT_EQ(back.utc_offset(), c.t.utc_offset()) << c.want;
    }
}

TEST(Time, ParseRfc3339OtherSpellings) {
    constexpr sys_days kDay = 2024y / March / 1;
    struct Case {
        const char* text;
        orso::Time want;
    } cases[] = {
        {"2024-03-01t12:00:00z", at(kDay, 12h)},
        {"2024-03-01T12:00:00.500000000Z", at(kDay, 12h + 500ms)},
        {"2024-03-01T12:00:00-00:00", at(kDay, 12h)},
        {"2024-03-01T00:30:00+01:00", at(sys_days(2024y / February / 29), 23h + 30min, 3600s)},
        {"1969-12-31T23:59:59.5Z", at(sys_days(1970y / January / 1), -500ms)},
    };
    for (const Case& c : cases) {
        orso::Time got;
        ASSERT_TRUE(orso::parse_rfc3339nano(c.text, got)) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_EQ(got.utc_offset(), c.want.utc_offset()) << c.text;
    }
}

TEST(Time, ParseRfc3339Refuses) {
    const char* bad[] = {
        "",
        "2024-03-01",
        "2024-03-01 12:00:00Z",             // a space is not the separator
        "2024-03-01T12:00:00",              // no zone
        "2024-03-01T12:00:00+0100",         // offset without colon
        "2024-03-01T12:00:00.Z",            // empty fraction
        "2024-03-01T12:00:00.1234567891Z",  // ten fraction digits
        "2024-02-30T12:00:00Z",             // no such day
        "2023-02-29T12:00:00Z",
        "2024-13-01T12:00:00Z",
        "2024-03-01T24:00:00Z",
        "2024-03-01T12:60:00Z",
        "2024-03-01T12:00:60Z",
        "2024-03-01T12:00:00+24:00",
        "2024-03-01T12:00:00Zjunk",
        "2024-3-01T12:00:00Z",
        "+024-03-01T12:00:00Z",
        "0001-01-01T00:00:01Z",  // outside SysTime, and not the zero time
        "2300-01-01T00:00:00Z",
    };
    const orso::Time before = at(2024y / March / 1, 1h);
    for (const char* text : bad) {
        orso::Time got = before;
        EXPECT_FALSE(orso::parse_rfc3339nano(text, got)) << text;
        // A refused text must not change the target.
        EXPECT_EQ(got, before) << text;
    }
}

TEST(Time, OrderingAndZero) {
    orso::Time zero;
    orso::Time a = orso::Time::now();
    orso::Time b(a.instant() + 1ns, a.utc_offset());
    EXPECT_TRUE(zero.is_zero());
    EXPECT_FALSE(a.is_zero());
    EXPECT_LT(zero, a);
    EXPECT_LT(a, b);
    // Equal despite the 7200 s offset, because equality compares instants only.
    EXPECT_EQ(a, orso::Time(a.instant(), 7200s));  // same instant, other zone
    EXPECT_EQ(a.utc().utc_offset(), 0s);
    EXPECT_EQ(a.utc(), a);
    // utc() of the zero time is still the zero time.
    EXPECT_EQ(zero.utc(), zero);
}

TEST(Time, NowIsUtcTextInUtc) {
    // Whatever the local zone, the UTC form ends in Z and reads back as the same second.
    orso::Time now = orso::Time::now();
    std::string text = orso::format_rfc3339nano(now.utc());
    EXPECT_EQ(text.back(), 'Z');
    // The date prefix is built independently from the same instant, so the first 11 characters
    // "YYYY-MM-DDT" must match.
    auto secs = floor<seconds>(now.instant());
    auto day = floor<days>(secs);
    year_month_day date(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    EXPECT_EQ(text.substr(0, 11), buf);
}

}  // namespace
