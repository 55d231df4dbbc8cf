#pragma once
// A profile's activity lines without their time stamps (lines without one stay whole); none
// when there is no activity.log yet.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace tavolin_test {

inline std::vector<std::string> activity_lines(const std::filesystem::path& profile) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(profile / "activity.log", ec)) return out;
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  )");
    for (const std::string& l : tavolin::split_lines(tavolin::read_file(profile / "activity.log")))
        out.push_back(std::regex_replace(l, stamp, ""));
    return out;
}

}  // namespace tavolin_test
