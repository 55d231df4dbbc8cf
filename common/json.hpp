#pragma once
// The one reader for JSON from outside (config.json, transfer files, the update server's
// version file): bounded in size and nesting, and every failure a JSONDecodeError with a
// German message that names what was read. Nothing of the library's English text gets out.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavolin::json {

// Deeper nesting is refused before the library sees the text: copying, comparing and
// printing a value recurse once per level.
constexpr std::size_t MAX_DEPTH = 64;
constexpr std::size_t MAX_BYTES = 16u << 20;

// `what` names the source in the messages ("config.json", "Versionsdatei", …).
nlohmann::ordered_json parse_ordered(std::string_view text, std::string_view what, std::size_t max_bytes = MAX_BYTES);
nlohmann::json parse(std::string_view text, std::string_view what, std::size_t max_bytes = MAX_BYTES);

// Deepest nesting of arrays and objects in the text, counted up to limit + 1 (strings skipped).
std::size_t nesting_depth(std::string_view text, std::size_t limit = MAX_DEPTH);

}  // namespace tavolin::json
