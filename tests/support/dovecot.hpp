#pragma once
// A private Dovecot for tests: its own config, passwd-file, Maildirs, sockets and log in a
// temp folder, implicit TLS on a free 127.0.0.1 port with a certificate from the test PKI,
// "." as hierarchy separator (INBOX, INBOX.Trash, ...). Works as root and as a normal user.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_ca.hpp"

namespace tavolin_test {

struct DovecotOptions {
    enum class Cert { Localhost, WrongHost, Untrusted, Expired, SelfSigned };
    Cert cert = Cert::Localhost;
    bool without_move = false;  // MOVE left out of the capability list
    bool rawlog = false;        // every session's traffic kept (see Dovecot::client_bytes)
    // Non-empty: an oauth2 passdb checks bearer tokens as HS256 JWTs with this key (Base64),
    // the user taken from their "email" claim, for the SASL mechanisms listed.
    std::string oauth_jwt_key;
    std::string oauth_mechanisms = "xoauth2 oauthbearer";
    // Set: the server certificate and key instead of the test PKI's pair for `cert` (the
    // Windows tests bring their own PKI to the Dovecot that runs for them on Linux).
    std::filesystem::path cert_file;
    std::filesystem::path key_file;

    // The server's certificate and key files.
    CertPair server_cert() const {
        const TestPki& pki = test_pki();
        const CertPair& pair = cert == Cert::Localhost    ? pki.localhost
                               : cert == Cert::WrongHost  ? pki.wrong_host
                               : cert == Cert::Expired    ? pki.expired
                               : cert == Cert::SelfSigned ? pki.self_signed
                                                          : pki.untrusted;
        return {cert_file.empty() ? pair.cert : cert_file, key_file.empty() ? pair.key : key_file};
    }
};

struct StoredMessage {
    std::string uid;
    std::string bytes;          // as the server returns BODY[] (CR LF line ends)
    std::vector<std::string> flags;  // e.g. "\\Seen"
    std::string internal_date;  // e.g. "01-Jan-2020 10:00:00 +0000"
};

class Dovecot {
public:
    explicit Dovecot(DovecotOptions options = {});
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    int port() const { return port_; }
    std::string host() const { return "localhost"; }
    std::filesystem::path ca_file() const;
    const std::filesystem::path& dir() const { return dir_; }

    void add_user(const std::string& name, const std::string& password);
    // Stores a message as if delivered at internal_date ("" = now); flags like "\\Seen".
    void append(const std::string& user, const std::string& folder, const std::string& bytes,
                const std::string& internal_date = {}, const std::vector<std::string>& flags = {});
    struct Seed {
        std::string bytes;
        std::string internal_date;
        std::vector<std::string> flags;
    };
    void append_many(const std::string& user, const std::string& folder, const std::vector<Seed>& mails);
    void create_folder(const std::string& user, const std::string& folder);
    void delete_folder(const std::string& user, const std::string& folder);
    std::vector<StoredMessage> messages(const std::string& user, const std::string& folder);
    std::vector<std::string> folders(const std::string& user);

    // What clients sent after their LOGIN (rawlog on; Dovecot records from the login on):
    // all sessions of the user, oldest first, without the rawlog's line timestamps.
    std::string client_bytes(const std::string& user) const;
    void clear_rawlog() const;

    // Runs a preauthenticated imap session for `user` (no network, not in the rawlog) and
    // returns its output; LOGOUT is added. Non-synchronizing literals ({n+}) work.
    std::string run_imap(const std::string& user, const std::string& commands);

    std::string log_text() const;

private:
    void start();
    void stop() noexcept;
    void write_config();

    DovecotOptions options_;
    std::filesystem::path dir_;
    int port_ = 0;
    int master_pid_ = 0;
    bool as_root_ = false;
    std::uintptr_t bridge_ = 0;  // Windows: the connection to the Linux side that runs Dovecot
};

// Writes config.json (imap_server "localhost", imap_port, username, target_dir inside dir,
// plus `extra` members) and cred.bin through dpapi::protect into `dir`, which is created.
void make_profile(const std::filesystem::path& dir, const Dovecot& server, const std::string& user,
                  const std::string& password, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
// The same for any server (the scripted one).
void make_profile(const std::filesystem::path& dir, const std::string& host, int port, const std::string& user,
                  const std::string& password, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

}  // namespace tavolin_test
