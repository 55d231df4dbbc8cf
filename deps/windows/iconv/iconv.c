/*
 * Converts between UTF-8 and both byte orders of UTF-16 behind calls shaped like iconv.
 * tavolin_iconv_open turns two names into a small heap object, tavolin_iconv moves one code point
 * at a time through decode and encode, and tavolin_iconv_close frees the object. A conversion does
 * not change that object, which holds just the two forms; progress lives in the caller's pointers
 * and counts. Failures come back as -1 with the reason in errno.
 */
#include "iconv.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

enum form { UTF8, UTF16LE, UTF16BE };

struct tavolin_iconv_state {
    enum form from, to;
};

/* Only a is raised to capitals, so b has to be passed in capitals. The last comparison is true
   when both strings end together, so "utf-8" matches "UTF-8" but "UTF-8X" does not. */
static int same_name(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        char c = *a;
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (c != *b) return 0;
    }
    return *a == *b;
}

/* A plain "UTF-16" without a byte order, or a name with a suffix such as "//IGNORE", matches
   nothing and gives 0. */
static int form_of(const char *name, enum form *f) {
    if (!name) return 0;
    if (same_name(name, "UTF-8") || same_name(name, "UTF8")) *f = UTF8;
    else if (same_name(name, "UTF-16LE") || same_name(name, "UTF16LE")) *f = UTF16LE;
    else if (same_name(name, "UTF-16BE") || same_name(name, "UTF16BE")) *f = UTF16BE;
    else return 0;
    return 1;
}

iconv_t tavolin_iconv_open(const char *to_code, const char *from_code) {
    enum form from, to;
    if (!form_of(to_code, &to) || !form_of(from_code, &from)) {
        errno = EINVAL;
        return (iconv_t)-1;
    }
    iconv_t cd = malloc(sizeof *cd);
    if (!cd) {
        errno = ENOMEM;
        return (iconv_t)-1;
    }
    cd->from = from;
    cd->to = to;
    return cd;
}

int tavolin_iconv_close(iconv_t cd) {
    if (cd == (iconv_t)-1 || !cd) {
        errno = EBADF;
        return -1;
    }
    free(cd);
    return 0;
}

/* Reads one character: returns the number of bytes it takes, 0 when the input ends inside
 * it (EINVAL), -1 when it is malformed (EILSEQ). */
static int decode(enum form f, const unsigned char *p, size_t n, uint32_t *cp) {
    if (f == UTF8) {
        /* Read without a look at n: the loop in tavolin_iconv calls only while at least one byte
           is left. */
        unsigned char b = p[0];
        int len;
        uint32_t c, min;
        if (b < 0x80) {
            *cp = b;
            return 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2, c = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, c = b & 0x07, min = 0x10000;
        } else {
            return -1;
        }
        /* Each byte is tested first for being there, then for its content. E2 alone is therefore
           incomplete (0), while E2 41 is malformed (-1) although a third byte is missing too. */
        for (int i = 1; i < len; ++i) {
            if ((size_t)i >= n) return 0;
            if ((p[i] & 0xC0) != 0x80) return -1;
            /* After the second byte, c shifted up by the bits still to come is the lowest value
               the sequence can reach. ED A0 makes c 0x360, and 0x360 << 6 is 0xD800, a surrogate,
               so it is refused below. */
            c = (c << 6) | (p[i] & 0x3F);
            /* Overlong forms, surrogates and values past U+10FFFF are known by the second
             * byte already; refusing them there keeps a cut-off tail from looking valid. */
            if (i == 1 && ((len == 3 && (c << 6) < min) || (len == 4 && (c << 12) < min) ||
                           (len == 3 && (c << 6) >= 0xD800 && (c << 6) <= 0xDFFF) ||
                           (len == 4 && (c << 12) > 0x10FFFF)))
                return -1;
        }
        *cp = c;
        return len;
    }
    if (n < 2) return 0;
    uint32_t u = f == UTF16LE ? (uint32_t)(p[0] | (p[1] << 8)) : (uint32_t)((p[0] << 8) | p[1]);
    /* A low surrogate cannot come first. */
    if (u >= 0xDC00 && u <= 0xDFFF) return -1;
    if (u < 0xD800 || u > 0xDBFF) {
        *cp = u;
        return 2;
    }
    /* A high surrogate whose partner has not arrived is incomplete, not malformed. The pair D83D
       DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. */
    if (n < 4) return 0;
    uint32_t l = f == UTF16LE ? (uint32_t)(p[2] | (p[3] << 8)) : (uint32_t)((p[2] << 8) | p[3]);
    if (l < 0xDC00 || l > 0xDFFF) return -1;
    *cp = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
    return 4;
}

/* Writes one character; returns its length, or 0 when it does not fit. */
static size_t encode(enum form f, uint32_t c, unsigned char *p, size_t n) {
    if (f == UTF8) {
        size_t len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        /* The room is checked before the first write, here and for UTF-16 below, so a character is
           never written in part. */
        if (len > n) return 0;
        if (len == 1) {
            p[0] = (unsigned char)c;
        } else {
            /* Fills from the last byte backwards, six bits at a time: 0x20AC writes AC, then 82,
               and the 2 left in c makes the lead byte E2. */
            for (size_t i = len - 1; i > 0; --i, c >>= 6) p[i] = (unsigned char)(0x80 | (c & 0x3F));
            p[0] = (unsigned char)((len == 2 ? 0xC0 : len == 3 ? 0xE0 : 0xF0) | c);
        }
        return len;
    }
    uint32_t units[2];
    size_t count = 1;
    if (c >= 0x10000) {
        /* The reverse of the pairing in decode: 0x1F600 less 0x10000 is 0xF600, which splits into
           D83D and DE00. */
        units[0] = 0xD800 + ((c - 0x10000) >> 10);
        units[1] = 0xDC00 + ((c - 0x10000) & 0x3FF);
        count = 2;
    } else {
        units[0] = c;
    }
    if (2 * count > n) return 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned char hi = (unsigned char)(units[i] >> 8), lo = (unsigned char)units[i];
        p[2 * i] = f == UTF16LE ? lo : hi;
        p[2 * i + 1] = f == UTF16LE ? hi : lo;
    }
    return 2 * count;
}

size_t tavolin_iconv(iconv_t cd, const char **in, size_t *in_left, char **out, size_t *out_left) {
    if (cd == (iconv_t)-1 || !cd) {
        errno = EBADF;
        return (size_t)-1;
    }
    /* No input: a reset of the shift state, which these forms do not have. */
    if (!in || !*in) return 0;
    if (!out || !*out || !out_left) {
        errno = E2BIG;
        return (size_t)-1;
    }
    /* Pointers and counts move only after a character has been both read and written. After E2BIG
       the caller can go on with more room, after EINVAL with the missing bytes added, and no
       character is lost or written twice. */
    while (*in_left > 0) {
        uint32_t c;
        const int used = decode(cd->from, (const unsigned char *)*in, *in_left, &c);
        if (used <= 0) {
            errno = used < 0 ? EILSEQ : EINVAL;
            return (size_t)-1;
        }
        const size_t made = encode(cd->to, c, (unsigned char *)*out, *out_left);
        if (made == 0) {
            errno = E2BIG;
            return (size_t)-1;
        }
        *in += used;
        *in_left -= (size_t)used;
        *out += made;
        *out_left -= made;
    }
    /* iconv returns the number of characters converted in a way that cannot be undone; none are
       substituted here, so it is 0. */
    return 0;
}
