/*
 * Supplies the current time, either from the system clock or from a fixed value that tests set,
 * and converts between dates and text. The local date and the formatting of the present moment
 * both go through now(), so one fixed value steers them all. A mutex guards that shared value.
 */
#include "common/clock.hpp"
#include "common/platform.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tavolin::clock {

namespace {
std::mutex g_mu;
std::optional<TimePoint> g_fixed;
}  // namespace

void set_now_for_tests(std::optional<TimePoint> t) {
    std::lock_guard lk(g_mu);
    g_fixed = t;
}

TimePoint now() {
    {
        std::lock_guard lk(g_mu);
        if (g_fixed) return *g_fixed;
    }
    return std::chrono::system_clock::now();
}

std::string local_time_text(TimePoint t, const char* fmt) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = platform::local_tm(tt);
    char buf[128];
    // strftime returns 0 when the text doesn't fit in 128 bytes and leaves buf unspecified;
    // building from n then gives an empty string instead of reading it.
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

std::string local_time_text(const char* fmt) { return local_time_text(now(), fmt); }

std::chrono::year_month_day today() {
    std::time_t tt = std::chrono::system_clock::to_time_t(now());
    const std::tm tm = platform::local_tm(tt);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become March 2024.
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string iso_date(std::chrono::year_month_day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view s) {
    // The exact length makes every fixed index below valid.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto num = [&](std::size_t a, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = a; i < a + n; ++i) {
            // -1 marks a non-digit; signs and spaces are refused too, so a real result is never
            // negative.
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    int y = num(0, 4), m = num(5, 2), d = num(8, 2);
    if (y < 0 || m < 0 || d < 0) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                    std::chrono::day{static_cast<unsigned>(d)}};
    // Digits alone don't make a date: "2024-02-30" gets this far and is refused here, as is month
    // 00.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

}  // namespace tavolin::clock
