// Multi-byte charsets on Windows: the system's code pages through MultiByteToWideChar, and
// UTF-16/UTF-32 decoded here (Windows has no code page converter for them).
#include <windows.h>

#include <cstring>

#include "common/text.hpp"
#include "engine/charset_convert.hpp"

namespace engine {

namespace {

// iconv's names of the multi-byte charsets and the nearest Windows code page. The JIS X 0213
// and HKSCS extensions have no code page of their own: their base sets are used.
struct CodePage {
    const char* name;
    UINT cp;
    bool stateful;  // ISO-2022 and UTF-7: MultiByteToWideChar takes no flags for them
    UINT fallback = 0;  // a superset (or the base set) where the exact page is not installed
};
const CodePage kCodePages[] = {
    {"BIG5", 950, false},          {"BIG5-HKSCS", 950, false},     {"CP932", 932, false},
    {"CP949", 949, false},         {"CP950", 950, false},          {"EUC-JISX0213", 20932, false, 51932},
    {"EUC-JP", 20932, false, 51932},{"EUC-KR", 51949, false, 949},       {"GB18030", 54936, false, 936},
    {"EUC-CN", 936, false},        {"GBK", 936, false},            {"ISO-2022-JP", 50220, true},
    {"ISO-2022-JP-2", 50220, true}, {"ISO-2022-JP-3", 50220, true}, {"ISO-2022-KR", 50225, true},
    {"JOHAB", 1361, false},        {"SHIFT_JIS", 932, false},      {"SHIFT_JISX0213", 932, false},
    {"UTF-7", 65000, true},
};

std::optional<std::wstring> to_wide(UINT cp, DWORD flags, std::string_view in) {
    if (in.empty()) return std::wstring();
    const int n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), w.data(), n);
    return w;
}

void append_wide(std::string& out, const std::wstring& w) {
    if (w.empty()) return;
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data() + at, n, nullptr, nullptr);
}

std::string decode_code_page(std::string_view in, const CodePage& page, bool replace) {
    std::string out;
    out.reserve(in.size() * 2);
    if (page.stateful) {
        // The system replaces what it cannot read; the raw bytes cannot be kept here.
        if (auto w = to_wide(page.cp, 0, in)) append_wide(out, *w);
        return out;
    }
    if (auto w = to_wide(page.cp, MB_ERR_INVALID_CHARS, in)) {
        append_wide(out, *w);
        return out;
    }
    // Some sequence is undecodable: go character by character (at most four bytes each).
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t len = 0;
        std::optional<std::wstring> w;
        for (std::size_t n = 1; n <= 4 && i + n <= in.size(); ++n) {
            if ((w = to_wide(page.cp, MB_ERR_INVALID_CHARS, in.substr(i, n)))) {
                len = n;
                break;
            }
        }
        if (!len) {
            put_undecodable(out, in.substr(i, 1), replace);
            ++i;
            continue;
        }
        append_wide(out, *w);
        i += len;
    }
    return out;
}

std::string decode_utf16_32(std::string_view in, std::size_t unit, bool big_endian, bool replace) {
    std::string out;
    out.reserve(in.size() * 2);
    auto at = [&](std::size_t i) -> std::uint32_t {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < unit; ++k) {
            const std::uint32_t b = static_cast<unsigned char>(in[i + (big_endian ? k : unit - 1 - k)]);
            v = (v << 8) | b;
        }
        return v;
    };
    std::size_t i = 0;
    while (i + unit <= in.size()) {
        std::uint32_t c = at(i);
        std::size_t used = unit;
        bool ok = c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
        if (unit == 2 && c >= 0xD800 && c <= 0xDBFF && i + 4 <= in.size()) {
            const std::uint32_t lo = at(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                used = 4;
                ok = true;
            }
        }
        if (ok)
            tavolin::append_utf8(out, static_cast<char32_t>(c));
        else
            put_undecodable(out, in.substr(i, unit), replace);
        i += used;
    }
    if (i < in.size()) put_undecodable(out, in.substr(i), replace);  // an incomplete unit at the end
    return out;
}

}  // namespace

std::optional<std::string> convert_multibyte(std::string_view in, const char* name, std::size_t, bool replace) {
    const std::string_view n(name);
    if (n == "UTF-16LE" || n == "UTF-16BE") return decode_utf16_32(in, 2, n == "UTF-16BE", replace);
    if (n == "UTF-32LE" || n == "UTF-32BE") return decode_utf16_32(in, 4, n == "UTF-32BE", replace);
    for (const CodePage& page : kCodePages)
        if (n == page.name) {
            CodePage use = page;
            if (!IsValidCodePage(use.cp)) use.cp = page.fallback;
            if (!use.cp || !IsValidCodePage(use.cp)) return std::nullopt;
            return decode_code_page(in, use, replace);
        }
    return std::nullopt;
}

}  // namespace engine
