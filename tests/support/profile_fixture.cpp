// Profiles for the test servers; on every system.
#include <fstream>
#include <stdexcept>

#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "tests/support/dovecot.hpp"

namespace tavolin_test {

namespace fs = std::filesystem;

namespace {

// Closes the stream before testing it, since buffered data may reach the disk only then and a full
// disk would otherwise go unnoticed. An existing file is overwritten.
void spit(const fs::path& p, const std::string& data, fs::perms mode) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tavolin::u8string(p));
    fs::permissions(p, mode);
}

constexpr fs::perms OWNER_RW = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace

void make_profile(const fs::path& dir, const Dovecot& server, const std::string& user, const std::string& password,
                  const nlohmann::ordered_json& extra) {
    make_profile(dir, server.host(), server.port(), user, password, extra);
}

// Writes the two files of a profile; the folder named in target_dir is only entered in the
// settings, not created here.
void make_profile(const fs::path& dir, const std::string& host, int port, const std::string& user,
                  const std::string& password, const nlohmann::ordered_json& extra) {
    fs::create_directories(dir);
    nlohmann::ordered_json cfg = {
        {"imap_server", host},
        {"imap_port", port},
        {"username", user},
        {"inbox_folder", "INBOX"},
        {"sent_folder", ""},
        {"trash_folder", "INBOX.Trash"},
        {"target_dir", tavolin::u8string(dir / "Archiv")},
    };
    // Entries of `extra` win over the defaults: {"imap_port": 1} replaces the port in its place,
    // while an unknown key is appended.
    for (auto it = extra.begin(); it != extra.end(); ++it) cfg[it.key()] = it.value();
    spit(dir / "config.json", cfg.dump(2), OWNER_RW | fs::perms::group_read | fs::perms::others_read);
    // The password goes into this file alone, in protected form and readable by the owner only.
    spit(dir / "cred.bin", dpapi::protect(password), OWNER_RW);
}

}  // namespace tavolin_test
