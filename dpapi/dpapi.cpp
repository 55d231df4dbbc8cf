// Protection of secrets for the current user on this machine.
//
// Windows: the Data Protection API, so cred.bin stays the plain blob older installations wrote.
// Elsewhere: AES-256-GCM under a key derived from a per-user random key file and the machine
// id. The blob carries a small header (magic, version, nonce, tag), so a blob of another user
// or machine, or a damaged one, fails the tag check instead of decrypting to garbage.
#include "dpapi/dpapi.hpp"

#include <cstdint>
#include <limits>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#ifdef _MSC_VER
#pragma comment(lib, "crypt32.lib")
#endif
#else
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#endif

namespace dpapi {

#ifdef _WIN32

namespace {

// "[WinError 13] Die Daten sind ungültig" – the code and the system's text for it.
[[noreturn]] void throw_last_error() {
    // The code has to be read before anything else, because the calls below may set a new last
    // error.
    const DWORD code = GetLastError();
    std::string text;
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast of &buf. The return value n counts UTF-16 units without the terminating zero.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    if (n != 0 && buf != nullptr) {
        // The first call only asks for the UTF-8 length, the second fills the string. Because n is
        // passed instead of -1, no terminating zero is counted or written.
        const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        if (len > 0) {
            text.resize(static_cast<std::size_t>(len));
            WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
        }
    }
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Reached when the system has no text for the code or the conversion failed; the number in the
    // message still identifies the error.
    if (text.empty()) text = "Unbekannter Fehler";
    throw tavolin::WindowsError("[WinError " + std::to_string(code) + "] " + text);
}

// The returned blob only borrows the bytes of the view, so the caller's data must stay alive until
// the API call has returned.
DATA_BLOB input_blob(std::string_view data) {
    if (data.size() > std::numeric_limits<DWORD>::max())
        throw tavolin::WindowsError("Die Daten sind zu groß für den Schutz.");
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(data.size());
    // The API does not write through pbData of the input blob.
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
    return in;
}

// Takes over the buffer the API allocated: the bytes are copied first, then the buffer is
// released. Call it once per successful API call; out.pbData dangles afterwards.
std::string take_output(DATA_BLOB& out) {
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return result;
}

}  // namespace

// No description, extra entropy, prompt or flags are passed, which leaves the default scope of the
// current user. unprotect passes no entropy either; adding some on one side would make existing
// blobs unreadable.
std::string protect(std::string_view data) {
    DATA_BLOB in = input_blob(data);
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) throw_last_error();
    return take_output(out);
}

std::string unprotect(std::string_view data) {
    DATA_BLOB in = input_blob(data);
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) throw_last_error();
    return take_output(out);
}

#else  // POSIX substitute

namespace {

namespace fs = std::filesystem;

constexpr char MAGIC[4] = {'T', 'V', 'D', 'P'};
constexpr unsigned char VERSION = 1;
// MAGIC is an array without a terminating zero, so this is 4 + 1 = 5. The smallest valid blob,
// with empty content, is therefore 5 + 12 + 16 = 33 bytes.
constexpr std::size_t HEADER_LEN = sizeof(MAGIC) + 1;
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;
// One length for three things: the key file, the HMAC-SHA256 output and the AES-256 key. It cannot
// be changed for one of them alone.
constexpr std::size_t KEY_LEN = 32;
constexpr const char* KEY_FILE_NAME = "user.key";

[[noreturn]] void fail_decrypt(const std::string& why) {
    throw tavolin::WindowsError("Entschlüsselung fehlgeschlagen: " + why);
}
[[noreturn]] void fail_encrypt(const std::string& why) {
    throw tavolin::WindowsError("Verschlüsselung fehlgeschlagen: " + why);
}

std::string errno_text(int e) {
    return tavolin::errno_text_de(e);
}

// Finds the folder by environment first, so protect and unprotect only meet the same key while
// these variables agree. A relative XDG_DATA_HOME is ignored; then HOME counts, then the passwd
// entry of the effective user. HOME=/home/a gives /home/a/.local/share/tavolin/dpapi.
fs::path key_folder() {
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string h = (home != nullptr && home[0] != '\0') ? home : "";
        if (h.empty()) {
            if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) h = pw->pw_dir;
        }
        if (h.empty()) fail_encrypt("Kein Benutzerordner für den Schlüssel gefunden.");
        base = fs::path(h) / ".local" / "share";
    }
    return base / "tavolin" / "dpapi";
}

// Creates the folder and its missing parents; the folders this code creates are 0700.
void make_private_folder(const fs::path& dir) {
    // Each prefix is tried in turn, for /a/b that is /, /a and /a/b. EEXIST is the normal answer
    // for the parents that are already there.
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            fail_encrypt("Schlüsselordner " + partial.string() + " kann nicht angelegt werden: " + errno_text(errno));
    }
    // mkdir also reports EEXIST for a plain file of that name, so only stat shows whether a
    // directory is really there.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail_encrypt("Schlüsselordner " + dir.string() + " ist nicht verfügbar.");
    // The key folder itself must not be open to others, even if something else created it.
    if ((st.st_mode & 077) != 0 && st.st_uid == geteuid()) ::chmod(dir.c_str(), 0700);
}

// On failure err holds the errno value and the returned string may be empty or partial, so callers
// must look at err first. The limit is a stop mark, not a cut: the result can be longer than it by
// part of one 256-byte read.
std::string read_small_file(const fs::path& p, std::size_t limit, int& err) {
    err = 0;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return {};
    }
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) break;
    }
    ::close(fd);
    return out;
}

// Returns the first non-empty id; a file that is unreadable or blank leads on to the next one. The
// trailing line end is trimmed because the id goes into the key: "abc" and "abc\n" must give the
// same one.
std::string machine_id() {
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        int err = 0;
        std::string id = read_small_file(p, 256, err);
        if (err != 0) continue;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
        if (!id.empty()) return id;
    }
    throw tavolin::WindowsError("Rechnerkennung nicht lesbar (/etc/machine-id fehlt).");
}

// write may accept fewer bytes than asked: if 20 of 32 are taken, p moves on by 20 and the loop
// goes on with 12. On false, errno still holds the reason for the caller.
bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A key file that exists but was made by another process may still be in the middle of its
// publish step only if publishing were not atomic; it is (link of a complete file), so a
// short file is damage, not a race.
std::string load_key_file(const fs::path& file, bool& missing, bool encrypting) {
    int err = 0;
    // An oversized file comes back longer than KEY_LEN and fails the length check below, instead
    // of being cut down to something that looks like a key.
    std::string key = read_small_file(file, KEY_LEN + 1, err);
    // A missing file is an outcome, not an error: the key returned is then empty, and the caller
    // must test the flag before using it. Any other trouble throws, so a damaged or unreadable
    // file does not lead protect to make a new key.
    missing = (err == ENOENT || err == ENOTDIR);
    std::string why;
    if (err != 0 && !missing) why = "Schlüsseldatei " + file.string() + " nicht lesbar: " + errno_text(err);
    else if (!missing && key.size() != KEY_LEN) why = "Schlüsseldatei " + file.string() + " ist beschädigt.";
    if (!why.empty()) {
        if (encrypting) fail_encrypt(why);
        fail_decrypt(why);
    }
    return key;
}

// Publishes a new random key without ever replacing an existing one: a complete temporary
// file is linked to the final name; when another process won the race, its key is used.
std::string create_key_file(const fs::path& dir, const fs::path& file) {
    unsigned char key[KEY_LEN];
    unsigned char rnd[8];
    if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(rnd, sizeof rnd) != 1)
        fail_encrypt("Keine Zufallszahlen verfügbar.");
    std::string suffix;
    // Eight random bytes become 16 hex digits, for example 0xaf becomes "af". With the process id
    // they keep concurrent creators apart.
    for (unsigned char c : rnd) {
        static const char hex[] = "0123456789abcdef";
        suffix += hex[c >> 4];
        suffix += hex[c & 15];
    }
    // The temporary file lies in the target folder because neither link nor rename works across
    // file systems.
    const fs::path tmp = dir / (std::string(KEY_FILE_NAME) + ".tmp-" + std::to_string(::getpid()) + "-" + suffix);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail_encrypt("Schlüsseldatei kann nicht angelegt werden: " + errno_text(errno));
    // The content must be on disk before the final name appears, or a power loss could leave that
    // name on an incomplete key.
    const bool ok = write_all(fd, key, sizeof key) && ::fsync(fd) == 0;
    // Saved at once, since close and unlink may overwrite errno before the message is built.
    const int werr = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        fail_encrypt("Schlüsseldatei kann nicht geschrieben werden: " + errno_text(werr));
    }
    int rc = ::link(tmp.c_str(), file.c_str());
    int lerr = errno;
    if (rc != 0 && lerr != EEXIST) {
        // File systems without hard links: a rename that refuses to replace.
        rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
        // After a successful rename the temporary name no longer exists, and the unlink below
        // simply finds nothing.
        lerr = errno;
    }
    ::unlink(tmp.c_str());
    OPENSSL_cleanse(key, sizeof key);
    // EEXIST means another process published its key first; that is a normal end, and its file is
    // read below.
    if (rc != 0 && lerr != EEXIST)
        fail_encrypt("Schlüsseldatei kann nicht angelegt werden: " + errno_text(lerr));
    // Flushes the folder entry of the new file. This is best effort: a failure here does not stop
    // the run.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    bool missing = false;
    // The key is read back from the final name, not taken from the local buffer, so winner and
    // loser of a race return the same key.
    std::string k = load_key_file(file, missing, true);
    if (missing) fail_encrypt("Schlüsseldatei verschwand beim Anlegen.");
    return k;
}

// The AES key: HMAC-SHA256 of the machine id under the user's random key, so the blob is
// bound to both the user's key file and this machine.
std::string derive_key(const std::string& file_key) {
    // This text is part of the blob format: changing the label, the separator or the way the id is
    // trimmed gives another key, and existing blobs no longer open.
    const std::string msg = "tavolin-dpapi-v1\n" + machine_id();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    if (HMAC(EVP_sha256(), file_key.data(), static_cast<int>(file_key.size()),
             reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &out_len) == nullptr ||
        out_len != KEY_LEN)
        throw tavolin::WindowsError("Schlüsselableitung fehlgeschlagen.");
    std::string k(reinterpret_cast<const char*>(out), out_len);
    OPENSSL_cleanse(out, sizeof out);
    return k;
}

// Frees the context on every way out, including the throws. ctx is null when the allocation
// failed, so it is tested before use. Do not copy an object of this type, or the context would be
// freed twice.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Overwrites the string's bytes when the scope ends, also when an exception leaves it.
// OPENSSL_cleanse is used because a plain memset before destruction may be optimised away.
struct Wiped {
    std::string s;
    ~Wiped() {
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
};

}  // namespace

std::string protect(std::string_view data) {
    // OpenSSL takes lengths as int. The margin of 64 covers the 33 bytes of header, nonce and tag,
    // so a blob made here also passes the size check in unprotect.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 64)
        fail_encrypt("Die Daten sind zu groß.");
    const fs::path dir = key_folder();
    const fs::path file = dir / KEY_FILE_NAME;
    bool missing = false;
    Wiped file_key{load_key_file(file, missing, true)};
    // First use for this user: the folder and key are only created when something is to be
    // protected.
    if (missing) {
        make_private_folder(dir);
        file_key.s = create_key_file(dir, file);
    }
    Wiped key{derive_key(file_key.s)};

    // The full size is allocated at once because the pointers below point into this string; it
    // must not be resized after that. For 10 bytes of data the nonce starts at 5, the ciphertext
    // at 17 and the tag at 27, 43 bytes in all.
    std::string out(HEADER_LEN + NONCE_LEN + data.size() + TAG_LEN, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(o, MAGIC, sizeof MAGIC);
    o[sizeof MAGIC] = VERSION;
    unsigned char* nonce = o + HEADER_LEN;
    unsigned char* ct = nonce + NONCE_LEN;
    unsigned char* tag = ct + data.size();
    // Every call needs a fresh nonce: GCM loses its protection when one repeats under the same
    // key. Equal inputs therefore give different blobs.
    if (RAND_bytes(nonce, NONCE_LEN) != 1) fail_encrypt("Keine Zufallszahlen verfügbar.");

    CipherCtx c;
    int len = 0;
    // The order matters: cipher, nonce length, then key and nonce, then the header, then the data;
    // the tag exists only after the final step. The first failure ends the chain. Empty data skips
    // its update, and the tag still covers the header.
    if (c.ctx == nullptr ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.s.data()), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, o, HEADER_LEN) != 1 ||  // header as associated data
        (!data.empty() && EVP_EncryptUpdate(c.ctx, ct, &len, reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size())) != 1) ||
        EVP_EncryptFinal_ex(c.ctx, ct + data.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, tag) != 1)
        fail_encrypt("AES-GCM nicht verfügbar.");
    return out;
}

std::string unprotect(std::string_view data) {
    // The length is tested first, so that the magic, the version byte and the subtraction for
    // ct_len further down stay within the data.
    if (data.size() < HEADER_LEN + NONCE_LEN + TAG_LEN || std::memcmp(data.data(), MAGIC, sizeof MAGIC) != 0)
        fail_decrypt("Die Daten sind keine geschützten Daten dieses Programms oder sind beschädigt.");
    if (static_cast<unsigned char>(data[sizeof MAGIC]) != VERSION)
        fail_decrypt("Unbekannte Version " + std::to_string(static_cast<unsigned char>(data[sizeof MAGIC])) +
                     " der geschützten Daten.");
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) fail_decrypt("Die Daten sind zu groß.");

    const fs::path file = key_folder() / KEY_FILE_NAME;
    bool missing = false;
    // Unlike protect, a missing key is not created here, since a new random key could not open an
    // existing blob.
    Wiped file_key{load_key_file(file, missing, false)};
    if (missing)
        fail_decrypt("Für diesen Benutzer gibt es keinen Schlüssel; die Daten wurden von einem anderen Benutzer "
                     "oder auf einem anderen Rechner geschützt.");
    Wiped key{derive_key(file_key.s)};

    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned char* nonce = in + HEADER_LEN;
    const unsigned char* ct = nonce + NONCE_LEN;
    // What remains after the fixed parts: a blob of 43 bytes holds 10 bytes of ciphertext, one of
    // 33 holds none.
    const std::size_t ct_len = data.size() - HEADER_LEN - NONCE_LEN - TAG_LEN;
    const unsigned char* tag = ct + ct_len;

    // Decryption writes here before the tag has been checked; if the check fails, the destructor
    // wipes these bytes.
    Wiped plain;
    plain.s.assign(ct_len, '\0');
    auto* p = reinterpret_cast<unsigned char*>(plain.s.data());
    CipherCtx c;
    int len = 0;
    // Mirrors the chain in protect and must feed the same header bytes as associated data. The
    // expected tag is only handed over here, not yet compared.
    if (c.ctx == nullptr ||
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.s.data()), nonce) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, in, HEADER_LEN) != 1 ||
        (ct_len > 0 && EVP_DecryptUpdate(c.ctx, p, &len, ct, static_cast<int>(ct_len)) != 1) ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, const_cast<unsigned char*>(tag)) != 1)
        fail_decrypt("AES-GCM nicht verfügbar.");
    // The tag is compared here, so nothing in plain may be used earlier. A wrong key, another
    // machine id and a changed byte all fail alike, which is why the message names several causes.
    if (EVP_DecryptFinal_ex(c.ctx, p + ct_len, &len) != 1)
        fail_decrypt("Die Daten wurden von einem anderen Benutzer oder auf einem anderen Rechner geschützt "
                     "oder sind beschädigt.");
    std::string result = std::move(plain.s);
    // A moved-from string has an unspecified value; clearing it leaves the destructor an empty
    // one.
    plain.s.clear();
    return result;
}

#endif

}  // namespace dpapi
