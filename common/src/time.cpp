/*
 * Captures the current instant together with the local UTC offset, and converts such times to and
 * from RFC 3339 text with up to nine fraction digits. Time::now takes the offset from localtime_r
 * for the same second; format_rfc3339nano writes wall-clock fields shifted by the stored offset,
 * trimmed nanoseconds and Z or ±hh:mm; parse_rfc3339nano checks each field by fixed position and
 * range, then builds the instant and keeps the parsed offset. The zero Time has its own fixed text
 * both ways.
 */
#include "orso/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace orso {

namespace {

// The number written with `count` decimal digits from text[at] on, or -1.
long long digits(std::string_view text, size_t at, size_t count) {
    // Running past the end or meeting a non-digit gives -1; callers read at most four digits, so n
    // cannot overflow.
    if (at + count > text.size()) return -1;
    long long n = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

Time Time::now() {
    auto instant =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::time_t secs = std::chrono::system_clock::to_time_t(instant);
    std::tm local{};
    localtime_r(&secs, &local);
    return Time(instant, std::chrono::seconds(local.tm_gmtoff));
}

std::string format_rfc3339nano(const Time& t) {
    if (t.is_zero()) return "0001-01-01T00:00:00Z";
    using namespace std::chrono;
    // Fields come from the instant shifted by the offset, so they show local wall time rather than
    // UTC.
    auto local = t.instant() + t.utc_offset();
    auto day = floor<days>(local);
    year_month_day date(day);
    hh_mm_ss<nanoseconds> clock(local - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    std::string text = buf;
    long long nanos = clock.subseconds().count();
    if (nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", nanos);
        std::string frac = buf;
        // Trailing zeros are trimmed: 500000000 ns prints as .500000000 and becomes .5.
        frac.erase(frac.find_last_not_of('0') + 1);
        text += frac;
    }
    long long offset = t.utc_offset().count();
    if (offset == 0) return text + "Z";
    // The offset is in seconds and leftover seconds are dropped: -18000 gives 300 minutes, written
    // -05:00.
    long long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text + buf;
}

bool parse_rfc3339nano(std::string_view text, Time& out) {
    // Year 1 lies outside SysTime; the zero time is written so.
    if (text == "0001-01-01T00:00:00Z") {
        out = Time();
        return true;
    }
    using namespace std::chrono;
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return false;
    }
    const long long y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2),
                    h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
        return false;
    }
    const year_month_day date{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                              day(static_cast<unsigned>(d))};
    if (!date.ok()) return false;

    size_t at = 19;
    long long nanos = 0;
    if (text[at] == '.') {
        int n = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            // More than nine fraction digits, or a '.' with no digit after it, is rejected.
            if (++n > 9) return false;
            nanos = nanos * 10 + (text[at] - '0');
        }
        if (n == 0) return false;
        // Scales to nanoseconds: .25 reads as 25 after two digits and becomes 250000000.
        for (; n < 9; ++n) nanos *= 10;
    }
    long long offset = 0;
    // Either a single Z or z ends the text or exactly six characters ±hh:mm do; the length tests
    // come first, so text[at] is never read past the end.
    if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) {
        if (at + 6 != text.size() || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':') {
            return false;
        }
        const long long oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) return false;
        // Offset in seconds east of UTC: +05:30 gives 60 * 330 = 19800, subtracted below to reach
        // UTC.
        offset = (text[at] == '-' ? -60 : 60) * (oh * 60 + om);
    }

    // Seconds of the instant since the epoch, checked before they become nanoseconds.
    const long long secs =
        sys_days(date).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s - offset;
    // The limit leaves room to add up to 999999999 nanoseconds after multiplying by 10^9 without
    // overflowing long long.
    constexpr long long limit = std::numeric_limits<long long>::max() / 1'000'000'000 - 1;
    if (secs < -limit || secs > limit) return false;
    out = Time(SysTime(nanoseconds(secs * 1'000'000'000LL + nanos)), seconds(offset));
    return true;
}

}  // namespace orso
