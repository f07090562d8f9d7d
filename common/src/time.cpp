#include "orso/time.h"

#include <cstdio>
#include <ctime>

namespace orso {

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
        frac.erase(frac.find_last_not_of('0') + 1);
        text += frac;
    }
    long long offset = t.utc_offset().count();
    if (offset == 0) return text + "Z";
    long long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text + buf;
}

}  // namespace orso
