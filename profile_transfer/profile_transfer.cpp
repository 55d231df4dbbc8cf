// The profile transfer file: envelope {"format", "salt", "token"} around a Fernet token whose
// plaintext is the one-line JSON payload {"config": ..., "password": ...}.
#include "profile_transfer/profile_transfer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"

namespace profile_transfer {

namespace {

constexpr std::size_t SALT_LEN = 16;

// Clears the text it holds when it goes (derived keys, payloads with the password).
struct Wiped {
    std::string s;
    ~Wiped() {
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
};

[[noreturn]] void not_a_profile_file() { throw ProfileTransferError(MSG_NOT_A_PROFILE_FILE); }

void append_ascii_json(std::string& out, const Config& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += Config(it.key()).dump(-1, ' ', true);
            out += ": ";
            append_ascii_json(out, it.value());
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            append_ascii_json(out, e);
        }
        out += ']';
    } else {
        // Strings with every non-ASCII character (and DEL) as \u escapes, surrogate pairs
        // beyond the BMP; numbers, true/false/null as JSON writes them.
        out += v.dump(-1, ' ', true);
    }
}

}  // namespace

std::string _ascii_json(const Config& value) {
    std::string out;
    append_ascii_json(out, value);
    return out;
}

std::string _payload_text(const Config& config, const std::string& password) {
    Config payload = Config::object();
    payload["config"] = config;
    payload["password"] = password;
    return _ascii_json(payload);
}

std::string _derive_key(std::string_view passphrase, std::string_view salt) {
    unsigned char key[32];
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key) != 1)
        throw tavolin::Error("Schlüsselableitung (PBKDF2) fehlgeschlagen.");
    std::string out = urlsafe_b64encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

std::string export_profile(const fs::path& profile_dir, std::string_view passphrase) {
    const Config config = engine::load_config(profile_dir);
    // An OAuth profile may have no password at all; its tokens stay on this machine.
    std::error_code ec;
    const bool no_password = engine::uses_oauth(config) && !fs::exists(profile_dir / "cred.bin", ec);
    Wiped password{no_password ? std::string() : engine::load_password(profile_dir)};
    Wiped payload{_payload_text(config, password.s)};

    unsigned char salt[SALT_LEN];
    if (RAND_bytes(salt, sizeof salt) != 1) throw tavolin::Error("Keine Zufallszahlen verfügbar.");
    const std::string_view salt_bytes(reinterpret_cast<const char*>(salt), sizeof salt);
    Wiped key{_derive_key(passphrase, salt_bytes)};
    const std::string token = fernet::encrypt(key.s, payload.s);

    Config envelope = Config::object();
    envelope["format"] = FILE_FORMAT;
    envelope["salt"] = b64encode(salt_bytes);
    envelope["token"] = token;
    return envelope.dump(2);
}

std::string read_transfer_file(const fs::path& file) {
    auto data = tavolin::read_file_at_most(file, MAX_FILE_BYTES);
    if (!data) not_a_profile_file();
    return std::move(*data);
}

Envelope _read_envelope(std::string_view data) {
    // A byte order mark is not JSON white space, so such a file is refused.
    if (data.size() > MAX_FILE_BYTES) not_a_profile_file();
    if (!tavolin::is_valid_utf8(data) || data.substr(0, 3) == "\xEF\xBB\xBF") not_a_profile_file();
    Config envelope;
    try {
        envelope = tavolin::json::parse_ordered(data, "Profildatei", MAX_FILE_BYTES);
    } catch (const tavolin::JSONDecodeError&) {
        not_a_profile_file();
    }
    if (!envelope.is_object()) not_a_profile_file();
    const auto format = envelope.find("format");
    if (format == envelope.end() || !format->is_string() || format->get<std::string>() != FILE_FORMAT)
        not_a_profile_file();
    const auto salt_member = envelope.find("salt");
    if (salt_member == envelope.end() || !salt_member->is_string()) not_a_profile_file();
    const std::string& salt_text = salt_member->get_ref<const std::string&>();
    for (const char c : salt_text)
        if (static_cast<unsigned char>(c) >= 0x80) not_a_profile_file();
    auto salt = b64decode(salt_text);
    if (!salt) not_a_profile_file();
    const auto token = envelope.find("token");
    if (token == envelope.end() || !token->is_string()) not_a_profile_file();
    for (const char c : token->get_ref<const std::string&>())
        if (static_cast<unsigned char>(c) >= 0x80) not_a_profile_file();
    return Envelope{std::move(*salt), token->get<std::string>()};
}

Config _read_payload(std::string_view plain) {
    // Only something other than this program can have encrypted a payload that is not JSON:
    // that error is passed on as it is.
    Config payload;
    {
        const Wiped text{tavolin::decode_utf8_strict(plain, "Der entschlüsselte Inhalt der Profildatei")};
        payload = tavolin::json::parse_ordered(text.s, "Der entschlüsselte Inhalt der Profildatei");
    }
    // The two members the import needs.
    if (!payload.is_object()) not_a_profile_file();
    const auto config = payload.find("config");
    const auto password = payload.find("password");
    if (config == payload.end() || !config->is_object() || password == payload.end() || !password->is_string())
        not_a_profile_file();
    return payload;
}

Config import_profile_data(std::string_view data, std::string_view passphrase) {
    // 1. The envelope.
    const Envelope envelope = _read_envelope(data);
    // 2. Decrypt, without an age limit.
    Wiped plain;
    {
        Wiped key{_derive_key(passphrase, envelope.salt)};
        try {
            plain.s = fernet::decrypt(key.s, envelope.token);
        } catch (const fernet::InvalidToken&) {
            throw ProfileTransferError(MSG_WRONG_PASSPHRASE);
        }
    }
    // 3. and 4. The payload and its two members.
    return _read_payload(plain.s);
}

}  // namespace profile_transfer
