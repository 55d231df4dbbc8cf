// Checking an archived file against its index hash and its first integrity record.
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"

namespace engine {

namespace {

const char* word_for(const Comparison& c) {
    if (!c) return "kein Wert";
    return *c ? "unveraendert" : "ABWEICHEND";
}

}  // namespace

Comparison verify_integrity(const fs::path& eml_path, const std::optional<std::string>& expected_sha256) {
    if (!expected_sha256 || expected_sha256->empty()) return std::nullopt;
    return sha256_hex(tavolin::read_file(eml_path)) == *expected_sha256;
}

std::unordered_map<std::string, std::string> read_integrity_log(const fs::path& profile_dir) {
    std::unordered_map<std::string, std::string> map;
    const fs::path log_path = _integrity_log_path(profile_dir);
    std::error_code ec;
    if (!fs::exists(log_path, ec)) return map;
    const std::string text =
        tavolin::decode_utf8_strict(tavolin::read_file(log_path), "Die Datei " + tavolin::u8string(log_path));
    for (const std::string& line : tavolin::split_lines(text)) {
        // Only the first two TABs separate fields; a path text may hold TABs itself.
        const auto first = line.find('\t');
        if (first == std::string::npos) continue;
        const auto second = line.find('\t', first + 1);
        if (second == std::string::npos) continue;
        // The first record of a path is the one written when it was archived.
        map.emplace(line.substr(second + 1), line.substr(first + 1, second - first - 1));
    }
    return map;
}

Comparison verify_integrity_log(const fs::path& profile_dir, const fs::path& eml_path) {
    const auto map = read_integrity_log(profile_dir);
    const auto it = map.find(path_text(eml_path));
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return sha256_hex(tavolin::read_file(eml_path)) == it->second;
}

CheckResult check_integrity(const fs::path& profile_dir, const fs::path& eml_path,
                            const std::optional<std::string>& index_sha256) {
    CheckResult result;
    result.index = verify_integrity(eml_path, index_sha256);
    result.log = verify_integrity_log(profile_dir, eml_path);
    log(profile_dir, "Integritätsprüfung " + path_text(eml_path) + ": Index=" + word_for(result.index) +
                         ", Log=" + word_for(result.log));
    return result;
}

}  // namespace engine
