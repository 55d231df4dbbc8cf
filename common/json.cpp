/*
 * Lets outside text reach nlohmann's parser only after two checks, first its size and then its
 * nesting depth. Both public parse functions run through one template and differ only in the value
 * type they ask for. That template turns the library's parse exceptions into JSONDecodeError, with
 * a German text that starts with the caller's name for the source. No state is kept between calls.
 */
#include "common/json.hpp"

#include "common/error.hpp"

namespace tavolin::json {

namespace {

// Picks the largest unit that divides the count evenly, so a limit is never rounded: 16777216
// gives "16 MiB", 1536 gives "1536 Bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " Bytes";
}

void check_text(std::string_view text, std::string_view what, std::size_t max_bytes) {
    const std::string name(what);
    if (text.size() > max_bytes)
        throw JSONDecodeError(name + " ist zu groß (" + std::to_string(text.size()) + " Bytes, höchstens " +
                              size_text(max_bytes) + ").");
    // The scan gives up one level past its limit, so the highest value seen here is 65; 64 levels
    // still pass.
    if (nesting_depth(text) > MAX_DEPTH)
        throw JSONDecodeError(name + " ist kein gültiges JSON: mehr als " + std::to_string(MAX_DEPTH) +
                              " Ebenen verschachtelt.");
}

template <class Json>
Json parse_as(std::string_view text, std::string_view what, std::size_t max_bytes) {
    check_text(text, what, max_bytes);
    const std::string name(what);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // The parser counts bytes from 1 and counts the end of input as one more, so a text of 10
        // bytes that breaks off is reported at byte 11.
        if (e.byte > text.size())
            throw JSONDecodeError(name + " ist kein gültiges JSON: unerwartetes Ende des Textes.");
        throw JSONDecodeError(name + " ist kein gültiges JSON: Fehler bei Zeichen " + std::to_string(e.byte) + ".");
    } catch (const nlohmann::json::out_of_range&) {
        // 1e400 and the like: no double holds it
        throw JSONDecodeError(name + " ist kein gültiges JSON: eine Zahl liegt außerhalb des darstellbaren Bereichs.");
    } catch (const nlohmann::json::exception&) {
        throw JSONDecodeError(name + " ist kein gültiges JSON.");
    }
}

}  // namespace

// Works with one counter and no recursion, so deep input costs no stack. Bracket kinds are not
// matched: "[}" gives 1, and the parser reports the mismatch later.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

nlohmann::ordered_json parse_ordered(std::string_view text, std::string_view what, std::size_t max_bytes) {
    return parse_as<nlohmann::ordered_json>(text, what, max_bytes);
}

nlohmann::json parse(std::string_view text, std::string_view what, std::size_t max_bytes) {
    return parse_as<nlohmann::json>(text, what, max_bytes);
}

}  // namespace tavolin::json
