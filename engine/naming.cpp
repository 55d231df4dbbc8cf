// Naming rules of the archive tree, header readers and the integrity record.
#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/message.hpp"
#include "engine/mime_text.hpp"

namespace engine {

using tavolin::to_u32;
using tavolin::to_utf8;

// ---- path text -------------------------------------------------------------------------

std::string path_text(std::string_view path, PathStyle style) {
    // Works on the text alone: separators are unified, empty and "." parts dropped, and nothing is
    // looked up on disk. In Windows style "C:/a//./b" gets the prefix "C:", is rooted, keeps the
    // parts a and b and comes out as "C:\a\b".
    const bool win = style == PathStyle::Windows;
    const char sep = win ? '\\' : '/';
    auto is_sep = [&](char c) { return c == '/' || (win && c == '\\'); };
    std::string prefix;
    std::size_t i = 0;
    if (win) {
        if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
            // UNC: \\server\share stays the anchor.
            prefix = "\\\\";
            i = 2;
            for (int part = 0; part < 2 && i < path.size(); ++part) {
                std::size_t j = i;
                while (j < path.size() && !is_sep(path[j])) ++j;
                // The first round takes the server and adds one separator, the second takes the
                // share. The separator after the share is left for the root test below, so
                // "//srv/share/x" becomes "\\srv\share\x".
                prefix.append(path.substr(i, j - i));
                i = j;
                if (part == 0 && i < path.size()) prefix += sep, ++i;
            }
        } else if (path.size() >= 2 && path[1] == ':' &&
                   ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
            // Only the drive goes into the prefix. "C:a" has no separator next and stays "C:a",
            // relative to the drive's current folder, while "C:/a" is rooted.
            prefix.append(path.substr(0, 2));
            i = 2;
        }
    }
    bool rooted = false;
    if (i < path.size() && is_sep(path[i])) {
        // A run of leading separators shrinks to one, except that in POSIX style "//a" keeps both:
        // one comes from the prefix, one from the rooted flag. "///a" becomes "/a".
        rooted = true;
        // POSIX keeps exactly two leading slashes (implementation-defined root).
        if (!win && path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) prefix += '/';
        while (i < path.size() && is_sep(path[i])) ++i;
    }
    std::vector<std::string_view> parts;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && !is_sep(path[j])) ++j;
        std::string_view part = path.substr(i, j - i);
        // ".." stays in the text. Folding "a/../b" to "b" would name another file when a is a
        // symbolic link.
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j;
        while (i < path.size() && is_sep(path[i])) ++i;
    }
    std::string out = prefix;
    if (rooted) out += sep;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out.append(parts[k]);
    }
    // Empty input and input made only of "." parts both end as ".", so the result is never empty.
    if (out.empty()) out = ".";
    return out;
}

std::string path_text(const fs::path& p) { return path_text(tavolin::u8string(p), NATIVE_PATH_STYLE); }

// ---- names -----------------------------------------------------------------------------

static bool is_invalid_name_char(char32_t c) {
    // These are the characters Windows refuses in file names. They are replaced on every platform,
    // so an archive written on POSIX can be copied to Windows.
    return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
           c == '?' || c == '*';
}

static std::u32string strip_spaces_dots(std::u32string s) {
    // Half-open range [a, b). For text of only spaces and dots a runs to the end, the second loop
    // stops at once and the result is empty.
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == U' ' || s[a] == U'.')) ++a;
    while (b > a && (s[b - 1] == U' ' || s[b - 1] == U'.')) --b;
    return s.substr(a, b - a);
}

// Length as the file system counts it: UTF-8 bytes on POSIX, UTF-16 units on Windows. U+1F600
// counts 4 in the first style and 2 in the second.
std::size_t name_units(std::string_view utf8, PathStyle style) {
    if (style == PathStyle::Posix) return utf8.size();
    std::size_t units = 0;
    for (char32_t c : to_u32(utf8)) units += c > 0xFFFF ? 2 : 1;
    return units;
}

std::string fit_name_element(std::string_view utf8, std::size_t limit, PathStyle style) {
    if (name_units(utf8, style) <= limit) return std::string(utf8);
    // Whole characters only: a cut inside a UTF-8 sequence would leave a broken name.
    std::u32string s = to_u32(utf8);
    // Takes characters from the front while their units still fit. With limit 5 in POSIX style,
    // "äää" keeps two characters: 2 + 2 = 4, and the third would make 6.
    std::size_t units = 0, keep = 0;
    for (; keep < s.size(); ++keep) {
        const char32_t c = s[keep];
        std::size_t n = 1;
        // The number of bytes the code point takes in UTF-8, so that the sum agrees with
        // name_units.
        if (style == PathStyle::Posix) n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        else if (c > 0xFFFF) n = 2;
        if (units + n > limit) break;
        units += n;
    }
    s.resize(keep);
    return to_utf8(s);
}

std::string safe_filename(std::string_view name, std::size_t max_len, std::string_view fallback) {
    // max_len counts code points and MAX_NAME_ELEMENT file system units, so both limits are
    // applied, one after the other. The fallback is returned as given, without replacement or
    // shortening.
    std::u32string s = to_u32(name);
    for (char32_t& c : s)
        if (is_invalid_name_char(c)) c = U'_';
    s = strip_spaces_dots(std::move(s));
    if (s.size() > max_len) s.resize(max_len);
    // Code points are not what the file system counts: 120 U+FFFD are 360 bytes.
    s = to_u32(fit_name_element(to_utf8(s), MAX_NAME_ELEMENT, NATIVE_PATH_STYLE));
    // A cut can expose a new space or dot at the end: "ab. cd" with max_len 4 is cut to "ab. " and
    // must become "ab", since Windows drops such endings and the name on disk would differ.
    s = strip_spaces_dots(std::move(s));
    if (s.empty()) return std::string(fallback);
    return to_utf8(s);
}

namespace {

// Only "does not exist" makes a name free; any other answer (a name too long, no permission,
// a file where the folder should be) would repeat for every suffix, so it ends the search.
bool exists_on_disk(const fs::path& p) {
    std::error_code ec;
    // Links are not followed, so a symbolic link whose target is gone still counts as a taken
    // name.
    const fs::file_status st = fs::symlink_status(p, ec);
    // Tested before ec, because the library may set ec as well when it reports not_found.
    if (st.type() == fs::file_type::not_found) return false;
    if (ec) tavolin::throw_filesystem_error(fs::filesystem_error("symlink_status", p, ec));
    return true;
}

// The stem is shortened so that stem, collision suffix and extension fit in one path element.
std::string fitted_name(const std::string& stem, const std::string& tail, PathStyle style) {
    const std::size_t tail_units = name_units(tail, style);
    // With no unit left for a stem, the name goes back unshortened. The test also keeps the
    // unsigned subtraction below from wrapping to a huge limit.
    if (tail_units >= MAX_NAME_ELEMENT) return stem + tail;
    return fit_name_element(stem, MAX_NAME_ELEMENT - tail_units, style) + tail;
}

}  // namespace

// Number 0 means the plain name, still shortened to fit. "mail.eml" gives "mail.eml" for 0 and
// "mail_2.eml" for 2.
std::string collision_name(const std::string& filename, long long i, PathStyle style) {
    std::string stem = filename, suffix;
    const std::size_t dot = filename.rfind('.');
    // A dot at the very start or end does not begin an extension: ".profile" becomes ".profile_1",
    // not "_1.profile". Of several dots the last counts, so "a.tar.gz" becomes "a.tar_1.gz".
    if (dot != std::string::npos && dot > 0 && dot + 1 < filename.size()) {
        stem = filename.substr(0, dot);
        suffix = filename.substr(dot);
    }
    return fitted_name(stem, (i > 0 ? "_" + std::to_string(i) : std::string()) + suffix, style);
}

fs::path unique_target_path(const fs::path& directory, const std::string& filename) {
    // Tries the plain name first, then _1, _2 and so on up to and including MAX_COLLISION_SUFFIX.
    // Nothing is created here; the result is a name that was free when it was looked up.
    for (long long i = 0; i <= MAX_COLLISION_SUFFIX; ++i) {
        fs::path candidate = directory / tavolin::u8path(collision_name(filename, i, NATIVE_PATH_STYLE));
        if (!exists_on_disk(candidate)) return candidate;
    }
    throw tavolin::FileExistsError("Kein freier Dateiname für " + tavolin::quoted_form(filename) + " in " +
                                   tavolin::quoted_form(tavolin::u8string(directory)) + ": die Namen bis _" +
                                   std::to_string(MAX_COLLISION_SUFFIX) + " sind alle belegt.");
}

// ---- addresses -------------------------------------------------------------------------

std::vector<Address> parse_address_list(std::string_view raw_value) {
    std::vector<Address> out;
    // Splitting comes first and readable_text runs on the separate pieces, so the characters it
    // yields cannot move the boundaries between mailboxes.
    for (const mime::MailboxText& m : mime::parse_mailboxes(mime::unfold(raw_value))) {
        if (!m.valid) continue;
        Address a;
        a.name = tavolin::trim(mime::readable_text(m.display));
        if (a.name.empty()) a.name = tavolin::trim(mime::readable_text(m.comment));
        // Without a domain the local part stands alone, with no "@". Callers cannot assume that an
        // address contains one.
        a.address = mime::readable_text(m.domain.empty() ? m.local : m.local + "@" + m.domain);
        if (!a.address.empty() || !a.name.empty()) out.push_back(std::move(a));
    }
    return out;
}

std::string extract_contact(const Message& msg, const std::string& header_name) {
    // A missing header is treated like an empty one, and only the first mailbox of the list
    // decides. The order of choice is display name, part before the "@", then the fixed word.
    const std::vector<Address> list = parse_address_list(msg.header_raw(header_name).value_or(""));
    if (list.empty()) return "Unbekannt";
    const Address& first = list.front();
    std::string name = tavolin::trim(first.name);
    if (!name.empty()) return name;
    if (!first.address.empty()) {
        std::size_t at = first.address.find('@');
        return at == std::string::npos ? first.address : first.address.substr(0, at);
    }
    return "Unbekannt";
}

// ---- dates -----------------------------------------------------------------------------

static const std::array<const char*, 24> MONTH_NAMES = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec",
    "january", "february", "march", "april", "may", "june", "july", "august", "september",
    "october", "november", "december"};
// Short forms only. A long name such as "Monday," is recognised by its comma instead.
static const std::array<const char*, 7> DAY_NAMES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

static std::optional<long long> strict_int(const std::string& s) {
    // Empty text is refused here, so a missing field such as the minutes in "10:" yields no date.
    if (s.empty()) return std::nullopt;
    return tavolin::parse_int(s);
}

// Sorts loosely written fields into day, month, year, time and zone, then checks them strictly.
// The zone only helps to find the fields: the date is returned as the header states it, not
// converted to UTC.
std::optional<Date> parse_rfc5322_date(std::string_view text) {
    std::vector<std::string> data = tavolin::split_whitespace(text);
    if (data.empty()) return std::nullopt;
    {
        std::string first = tavolin::to_lower_ascii(data[0]);
        bool dayname = false;
        for (auto* d : DAY_NAMES) dayname |= first == d;
        if (first.back() == ',' || dayname) {
            data.erase(data.begin());
        } else {
            // The weekday may be glued to the day: "Tue,5" leaves "5".
            std::size_t comma = data[0].rfind(',');
            if (comma != std::string::npos) data[0] = data[0].substr(comma + 1);
        }
    }
    if (data.size() == 3) {  // dd-mon-yy hh:mm tz
        std::vector<std::string> stuff;
        std::size_t start = 0;
        const std::string& d0 = data[0];
        for (std::size_t i = 0; i <= d0.size(); ++i)
            if (i == d0.size() || d0[i] == '-') stuff.push_back(d0.substr(start, i - start)), start = i + 1;
        // "5-Mar-24 10:15 +0100" has three fields; splitting the first at its hyphens gives the
        // five expected below.
        if (stuff.size() == 3) {
            stuff.insert(stuff.end(), data.begin() + 1, data.end());
            data = stuff;
        }
    }
    if (data.size() == 4) {
        std::string s = data[3];
        std::size_t i = s.find('+');
        if (i == std::string::npos) i = s.find('-');
        // The zone may be glued to the time: "10:15:00+0100" is split at the sign. With no zone at
        // all an empty fifth field keeps the count.
        if (i != std::string::npos && i > 0) {
            data[3] = s.substr(0, i);
            data.push_back(s.substr(i));
        } else {
            data.push_back("");
        }
    }
    if (data.size() < 5) return std::nullopt;
    std::string dd = data[0], mm = tavolin::to_lower_ascii(data[1]), yy = data[2], tm = data[3], tz = data[4];
    if (dd.empty() || mm.empty() || yy.empty()) return std::nullopt;
    auto month_index = [](const std::string& m) -> int {
        for (std::size_t i = 0; i < MONTH_NAMES.size(); ++i)
            if (m == MONTH_NAMES[i]) return static_cast<int>(i) + 1;
        return 0;
    };
    int month = month_index(mm);
    if (!month) {
        // Month before day, as in "Tue Mar 5 10:15:00 2024": the two are swapped and the month is
        // looked up once more.
        std::string t = dd;
        dd = mm;
        mm = tavolin::to_lower_ascii(t);
        month = month_index(mm);
        if (!month) return std::nullopt;
    }
    // The long names follow the twelve short ones in the table: "march" is at index 14, gives 15
    // and becomes 3.
    if (month > 12) month -= 12;
    if (!dd.empty() && dd.back() == ',') dd.pop_back();
    std::size_t colon = yy.find(':');
    // In that same order the time sits where the year is expected, so "10:15:00" and "2024" change
    // places.
    if (colon != std::string::npos && colon > 0) std::swap(yy, tm);
    if (!yy.empty() && yy.back() == ',') yy.pop_back();
    if (yy.empty()) return std::nullopt;
    // With a zone name before the year, "10:15:00 CET 2024", the swap above leaves "CET" as the
    // year; it is exchanged for the last field, "2024".
    if (!(yy[0] >= '0' && yy[0] <= '9')) std::swap(yy, tz);
    if (!tm.empty() && tm.back() == ',') tm.pop_back();
    std::vector<std::string> hms;
    {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= tm.size(); ++i)
            if (i == tm.size() || tm[i] == ':') hms.push_back(tm.substr(start, i - start)), start = i + 1;
    }
    std::string thh, tmm, tss = "0";
    if (hms.size() == 2) {
        thh = hms[0], tmm = hms[1];
    } else if (hms.size() == 3) {
        thh = hms[0], tmm = hms[1], tss = hms[2];
    } else if (hms.size() == 1 && hms[0].find('.') != std::string::npos) {
        // Dots instead of colons: "10.15" is read with 0 seconds, "10.15.30" with 30, and a third
        // dot is refused.
        std::string t = hms[0];
        std::size_t a = t.find('.');
        std::size_t b = t.find('.', a + 1);
        thh = t.substr(0, a);
        if (b == std::string::npos) {
            tmm = t.substr(a + 1);
        } else {
            tmm = t.substr(a + 1, b - a - 1);
            tss = t.substr(b + 1);
            if (tss.find('.') != std::string::npos) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    auto y = strict_int(yy), d = strict_int(dd), h = strict_int(thh), mi = strict_int(tmm), se = strict_int(tss);
    // The time is not part of the result, but a time that is no number still rejects the whole
    // date.
    if (!y || !d || !h || !mi || !se) return std::nullopt;
    // RFC 5322 4.3: two digits by the 1969 pivot, three digits plus 1900; a year before 1900
    // (0000 included) is no date of a mail.
    long long year = *y;
    // The number of characters chooses the century, so they must all be digits. "24" becomes 2024,
    // "99" becomes 1999 and "124" becomes 2024.
    if (yy.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (yy.size() <= 2) year += (year > 68) ? 1900 : 2000;
    else if (yy.size() == 3) year += 1900;
    if (year < 1900 || year > 9999) return std::nullopt;
    if (*h < 0 || *h > 23 || *mi < 0 || *mi > 59 || *se < 0 || *se > 59) return std::nullopt;
    // The range is checked before the casts below, which would otherwise turn a negative or huge
    // day into some other number.
    if (*d < 1 || *d > 31) return std::nullopt;
    Date date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{static_cast<unsigned>(month)},
              std::chrono::day{static_cast<unsigned>(*d)}};
    // Catches days the month does not have, such as 31 April or 29 February outside a leap year.
    if (!date.ok()) return std::nullopt;
    return date;
}

std::optional<Date> _parse_message_date(const Message& msg) {
    std::optional<std::string> value = msg.header_text("Date");
    if (!value || value->empty()) return std::nullopt;
    return parse_rfc5322_date(*value);
}

std::string _imap_date(Date d) {
    // English month names are part of the IMAP date syntax, so they come from this table and not
    // from the locale. The date must be valid, because its month is used as an index; 5 March 2024
    // gives "05-Mar-2024".
    static const char* MON[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u-%s-%04d", static_cast<unsigned>(d.day()),
                  MON[static_cast<unsigned>(d.month()) - 1], static_cast<int>(d.year()));
    return buf;
}

std::string build_search_criteria(long long archive_after_days) {
    // Counting in sys_days carries over month ends and leap years. On 31 March 2024 with 30 days
    // the result is "BEFORE 01-Mar-2024"; BEFORE excludes the named day, so mails of 1 March are
    // not found.
    std::chrono::sys_days t{tavolin::clock::today()};
    Date cutoff{t - std::chrono::days{archive_after_days}};
    return "BEFORE " + _imap_date(cutoff);
}

// ---- integrity record ------------------------------------------------------------------

std::string sha256_hex(std::string_view raw) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Hashes the bytes exactly as given, so a changed line ending gives another value. The buffer
    // fits OpenSSL's largest digest; len cuts it to the 32 bytes of SHA-256, which makes 64 hex
    // digits.
    if (EVP_Digest(raw.data(), raw.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw tavolin::Error("SHA-256 konnte nicht berechnet werden.");
    return tavolin::hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

fs::path _integrity_log_path(const fs::path& profile_dir) { return profile_dir / INTEGRITY_LOG_NAME; }

void flush_integrity_log(const fs::path& profile_dir) {
    const fs::path p = _integrity_log_path(profile_dir);
    // The file comes first, then the folder that holds its entry: on POSIX, syncing a new file
    // does not by itself make its name durable.
    tavolin::sync_file(p);
    tavolin::sync_directory(profile_dir);  // a log created by this batch
}

void append_integrity_log(const fs::path& profile_dir, const fs::path& eml_path, const std::string& sha256,
                          bool flush) {
    // One line per mail: local time without a zone, hash and path, separated by tabs. The path
    // goes through path_text, so different spellings of separators do not produce different
    // records.
    std::string line = tavolin::clock::local_time_text("%Y-%m-%dT%H:%M:%S");
    line += '\t';
    line += sha256;
    line += '\t';
    line += path_text(eml_path);
    line += "\r\n";
    // A power loss must not drop the record of a mail already moved: flushed here, or by the
    // caller once per batch (flush_integrity_log).
    tavolin::append_line(_integrity_log_path(profile_dir), line, flush);
}

}  // namespace engine
