/* iconv for the Windows build of the PDF library, whose C++ wrapper needs it to turn page
 * text (UTF-16) into UTF-8 and back. MinGW-w64 has no iconv; only the Unicode forms are
 * offered: UTF-8, UTF-16LE, UTF-16BE (also as UTF8, UTF16LE, UTF16BE, any letter case).
 * Strict, as the C library's iconv is: a malformed input sequence stops with EILSEQ, an
 * incomplete one at the end with EINVAL, a full output buffer with E2BIG; the pointers and
 * counts then stand behind the last whole character converted. */
#ifndef TAVOLIN_ICONV_H
#define TAVOLIN_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tavolin_iconv_state *iconv_t;

iconv_t tavolin_iconv_open(const char *to_code, const char *from_code);
size_t tavolin_iconv(iconv_t cd, const char **in, size_t *in_left, char **out, size_t *out_left);
int tavolin_iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

/* Own names in the library, so that it never clashes with a C library's iconv. */
#define iconv_open tavolin_iconv_open
#define iconv tavolin_iconv
#define iconv_close tavolin_iconv_close

#endif
