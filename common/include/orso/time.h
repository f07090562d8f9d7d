// Wall-clock instants as records and messages carry them, and their RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <string>
#include <string_view>

namespace orso {

// Nanoseconds since the Unix epoch in 64 bits (years 1678 to 2262), on 32-bit systems too.
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant with the UTC offset of the zone it was read in, or the zero time
// 0001-01-01T00:00:00Z that a record holds until something stamps it.
class Time {
  public:
    // The zero time.
    Time() = default;
    Time(SysTime instant, std::chrono::seconds utc_offset)
        : set_(true), instant_(instant), offset_(utc_offset) {}
    // The current time in the local zone.
    static Time now();

    bool is_zero() const { return !set_; }
    // The instant; the Unix epoch for the zero time, so check is_zero() first.
    SysTime instant() const { return instant_; }
    // Seconds east of UTC.
    std::chrono::seconds utc_offset() const { return offset_; }
    // The same instant in UTC.
    Time utc() const { return set_ ? Time(instant_, {}) : Time(); }

    // Times compare by instant, whatever their zones; the zero time comes before every instant.
    friend bool operator==(const Time& a, const Time& b) { return (a <=> b) == 0; }
    friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
        if (a.set_ != b.set_) return a.set_ <=> b.set_;
        return a.instant_ <=> b.instant_;
    }

  private:
    bool set_ = false;
    SysTime instant_{};
    std::chrono::seconds offset_{};
};

// RFC 3339 in the time's own zone, with a fraction of up to nine digits, its trailing zeros
// dropped and no fraction when it is zero, and "Z" for offset 0, else +hh:mm or -hh:mm:
// 2024-03-01T12:00:00.5Z, 2024-03-01T13:00:00+01:00. The zero time is 0001-01-01T00:00:00Z.
std::string format_rfc3339nano(const Time& t);

// Reads what format_rfc3339nano writes, and any RFC 3339 time: "T" or "t" between date and
// time, a fraction of 1 to 9 digits, "Z", "z" or an offset of hours and minutes. The text
// 0001-01-01T00:00:00Z is the zero time. False, with out unchanged, for anything else and for
// instants outside the years SysTime holds.
[[nodiscard]] bool parse_rfc3339nano(std::string_view text, Time& out);

}  // namespace orso
