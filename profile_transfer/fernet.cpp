// Fernet tokens (version 0x80) and the Base64 forms they use, on OpenSSL primitives.
#include <array>
#include <cstring>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "profile_transfer/profile_transfer.hpp"

namespace profile_transfer {

// ---- Fernet ------------------------------------------------------------------------------
namespace fernet {
namespace {

// Seals and opens tokens laid out as version (1 byte), big-endian time (8), IV (16), AES-128-CBC
// ciphertext and HMAC-SHA256 (32), the whole in URL-safe Base64. encrypt draws an IV, reads the
// clock and leaves the assembly to encrypt_at. decrypt and decrypt_with_ttl share open_token and
// differ in the time check they pass in. The HMAC covers everything before it, so it is computed
// last when sealing and verified before decryption when opening.
constexpr unsigned char VERSION = 0x80;
constexpr std::size_t TS_LEN = 8;
constexpr std::size_t IV_LEN = 16;
constexpr std::size_t MAC_LEN = 32;
constexpr std::size_t BLOCK = 16;
// Seconds a token's time may lie ahead of the reader's clock.
constexpr std::int64_t MAX_CLOCK_SKEW = 60;

// Both halves of the key, wiped on every way out of the scope, exceptions included.
struct Keys {
    std::array<unsigned char, 16> signing{};
    std::array<unsigned char, 16> encryption{};
    ~Keys() {
        OPENSSL_cleanse(signing.data(), signing.size());
        OPENSSL_cleanse(encryption.data(), encryption.size());
    }
};

// The first 16 bytes sign and the last 16 encrypt; swapping them would make existing tokens
// unreadable. The result goes into the caller's object, whose destructor wipes it.
void split_key(std::string_view key, Keys& k) {
    auto raw = urlsafe_b64decode(key);
    if (!raw || raw->size() != 32) throw tavolin::ValueError("Der Fernet-Schlüssel muss 32 Bytes in URL-sicherem Base64 sein.");
    std::memcpy(k.signing.data(), raw->data(), 16);
    std::memcpy(k.encryption.data(), raw->data() + 16, 16);
    OPENSSL_cleanse(raw->data(), raw->size());
}

std::array<unsigned char, MAC_LEN> mac(const Keys& k, const unsigned char* data, std::size_t len) {
    std::array<unsigned char, MAC_LEN> out{};
    unsigned int out_len = 0;
    if (HMAC(EVP_sha256(), k.signing.data(), static_cast<int>(k.signing.size()), data, len, out.data(), &out_len) ==
            nullptr ||
        out_len != MAC_LEN)
        throw tavolin::Error("HMAC-SHA256 nicht verfügbar.");
    return out;
}

// Frees the context on each exit. Creation can fail, so users test ctx for null before the first
// call.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Needs 8 readable bytes. The bytes 0 0 0 0 0 0 1 2 give 258.
std::uint64_t read_be64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < TS_LEN; ++i) v = (v << 8) | p[i];
    return v;
}

// Checks a token and returns its plaintext; `time_check` is applied before the signature.
template <typename TimeCheck>
std::string open_token(std::string_view key, std::string_view token, TimeCheck time_check) {
    Keys k;
    split_key(key, k);
    const auto raw = urlsafe_b64decode(token);
    if (!raw || raw->empty() || static_cast<unsigned char>((*raw)[0]) != VERSION) throw InvalidToken("Ungültiges Token.");
    const auto* d = reinterpret_cast<const unsigned char*>(raw->data());
    const std::size_t n = raw->size();
    // Just enough length for the time at this point; the full minimum is tested after the time
    // check. An expired token that is also cut short is therefore reported as expired.
    if (n < 1 + TS_LEN) throw InvalidToken("Ungültiges Token.");
    time_check(read_be64(d + 1));
    if (n < 1 + TS_LEN + IV_LEN + MAC_LEN) throw InvalidToken("Ungültiges Token.");
    const std::size_t signed_len = n - MAC_LEN;
    const auto expected = mac(k, d, signed_len);
    // Compares in constant time, and before decrypting, so that padding errors cannot arise from
    // altered data.
    if (CRYPTO_memcmp(expected.data(), d + signed_len, MAC_LEN) != 0) throw InvalidToken("Ungültiges Token.");

    const unsigned char* iv = d + 1 + TS_LEN;
    const unsigned char* ct = iv + IV_LEN;
    // Cannot wrap below zero after the length test above. A 73-byte token has signed_len 41 and
    // ct_len 16.
    const std::size_t ct_len = signed_len - 1 - TS_LEN - IV_LEN;
    // Padding adds at least one byte, so even an empty plaintext fills a block and a length of 0
    // is invalid.
    if (ct_len == 0 || ct_len % BLOCK != 0 || ct_len > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw InvalidToken("Ungültiges Token.");
    // One spare block, since OpenSSL may need more room than the final plaintext while decrypting.
    std::string plain(ct_len + BLOCK, '\0');
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx c;
    int len1 = 0;
    int len2 = 0;
    if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, k.encryption.data(), iv) != 1)
        throw tavolin::Error("AES-128-CBC nicht verfügbar.");
    if (EVP_DecryptUpdate(c.ctx, p, &len1, ct, static_cast<int>(ct_len)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, p + len1, &len2) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw InvalidToken("Ungültiges Token.");
    }
    // Drops padding and spare room: for a 5-byte plaintext len1 is 0 and len2 is 5.
    plain.resize(static_cast<std::size_t>(len1 + len2));
    return plain;
}

}  // namespace

// The same arguments give the same token. An IV must not be used twice with one key, so ordinary
// callers go through encrypt.
std::string encrypt_at(std::string_view key, std::string_view plaintext, std::uint64_t timestamp,
                       std::string_view iv) {
    if (iv.size() != IV_LEN) throw tavolin::ValueError("Der Initialisierungsvektor muss 16 Bytes lang sein.");
    // OpenSSL takes int lengths; the two blocks held back keep the padded length within int too.
    if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 2 * BLOCK)
        throw tavolin::ValueError("Die Daten sind zu groß.");
    Keys k;
    split_key(key, k);
    // Padding rounds up to the next full block, adding a whole one when the size already fits: 0
    // and 5 give 16, 16 gives 32.
    const std::size_t ct_len = (plaintext.size() / BLOCK + 1) * BLOCK;
    std::string tok(1 + TS_LEN + IV_LEN + ct_len + MAC_LEN, '\0');
    auto* t = reinterpret_cast<unsigned char*>(tok.data());
    t[0] = VERSION;
    // Highest byte first: i = 0 shifts by 56, i = 7 by 0. read_be64 reverses this.
    for (std::size_t i = 0; i < TS_LEN; ++i) t[1 + i] = static_cast<unsigned char>(timestamp >> (8 * (TS_LEN - 1 - i)));
    std::memcpy(t + 1 + TS_LEN, iv.data(), IV_LEN);
    unsigned char* ct = t + 1 + TS_LEN + IV_LEN;

    CipherCtx c;
    int len1 = 0;
    int len2 = 0;
    if (c.ctx == nullptr ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, k.encryption.data(),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_EncryptUpdate(c.ctx, ct, &len1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, ct + len1, &len2) != 1 || static_cast<std::size_t>(len1 + len2) != ct_len)
        throw tavolin::Error("AES-128-CBC nicht verfügbar.");
    const std::size_t signed_len = tok.size() - MAC_LEN;
    const auto m = mac(k, t, signed_len);
    std::memcpy(t + signed_len, m.data(), MAC_LEN);
    return urlsafe_b64encode(tok);
}

std::string encrypt(std::string_view key, std::string_view plaintext) {
    unsigned char iv[IV_LEN];
    if (RAND_bytes(iv, sizeof iv) != 1) throw tavolin::Error("Keine Zufallszahlen verfügbar.");
    // A clock before 1970 counts as 0, since a negative number would become a huge unsigned time.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(tavolin::clock::now().time_since_epoch()).count();
    return encrypt_at(key, plaintext, static_cast<std::uint64_t>(secs < 0 ? 0 : secs),
                      std::string_view(reinterpret_cast<const char*>(iv), sizeof iv));
}

// Ignores the time in the token, so it accepts tokens of any age.
std::string decrypt(std::string_view key, std::string_view token) {
    return open_token(key, token, [](std::uint64_t) {});
}

// Both limits are inclusive. With a time of 1000 and a ttl of 60, the token opens up to now = 1060
// and is expired at 1061; with now = 1000, times up to 1060 are accepted.
std::string decrypt_with_ttl(std::string_view key, std::string_view token, std::int64_t ttl_seconds,
                             std::int64_t now) {
    return open_token(key, token, [&](std::uint64_t ts) {
        // The time can be any unsigned 64-bit value; 128 bits hold it and both sums without
        // overflow.
        const __int128 t = ts;
        if (t + ttl_seconds < now) throw InvalidToken("Das Token ist abgelaufen.");
        if (static_cast<__int128>(now) + MAX_CLOCK_SKEW < t) throw InvalidToken("Das Token stammt aus der Zukunft.");
    });
}

}  // namespace fernet
}  // namespace profile_transfer
