#pragma once
// The clock seam: "now" and "today" can be fixed by tests so date cut-offs are tested on
// fixed days.
#include <chrono>
#include <optional>
#include <string>

namespace tavolin::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
std::chrono::year_month_day today();  // local calendar date of now()

// Tests only: fixes now() (and so today()); nullopt returns to the system clock.
void set_now_for_tests(std::optional<TimePoint> t);

// Local time of now() formatted with strftime.
std::string local_time_text(const char* fmt);
std::string local_time_text(TimePoint t, const char* fmt);

// YYYY-MM-DD
std::string iso_date(std::chrono::year_month_day d);
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view s);

}  // namespace tavolin::clock
