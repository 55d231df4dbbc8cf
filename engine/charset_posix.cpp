/*
 * Converts text from a named charset to UTF-8 through iconv, collecting the output in chunks of up
 * to 4096 bytes and stepping over undecodable bytes instead of giving up.
 */
#include <errno.h>
#include <iconv.h>

#include <algorithm>

#include "engine/charset_convert.hpp"

namespace engine {

std::optional<std::string> convert_multibyte(std::string_view in, const char* from, std::size_t unit, bool replace) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 2);
    char buf[4096];
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (true) {
        char* dst = buf;
        size_t room = sizeof buf;
        // With no input left, the null-input call makes iconv write out anything it still holds;
        // this also covers empty input.
        size_t r = left ? iconv(cd, &src, &left, &dst, &room) : iconv(cd, nullptr, nullptr, &dst, &room);
        out.append(buf, static_cast<size_t>(dst - buf));
        if (r != static_cast<size_t>(-1)) {
            if (left == 0) {
                // flush shift state once
                dst = buf;
                room = sizeof buf;
                iconv(cd, nullptr, nullptr, &dst, &room);
                out.append(buf, static_cast<size_t>(dst - buf));
                break;
            }
            continue;
        }
        // The buffer was full; src and left already point past the converted part, so the loop
        // resumes there.
        if (errno == E2BIG) continue;
        if (errno == EILSEQ) {
            const size_t n = std::min(unit, left);
            put_undecodable(out, std::string_view(src, n), replace);
            src += n;
            left -= n;
            // Returns cd to its initial shift state, so decoding starts afresh after the skipped
            // bytes.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        // EINVAL: an incomplete sequence at the end
        put_undecodable(out, std::string_view(src, left), replace);
        break;
    }
    iconv_close(cd);
    return out;
}

}  // namespace engine
