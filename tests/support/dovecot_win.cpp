// Dovecot is a Linux program: a Windows test process cannot start it. The tests that need it
// are filtered out of the Windows build (tests/CMakeLists.txt); one that is not fails here
// with that reason instead of at link time.
#include <stdexcept>

#include "tests/support/dovecot.hpp"

namespace tavolin_test {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("Dovecot läuft nicht unter Windows (Test nur unter Linux)"); }
}  // namespace

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)) { unavailable(); }
Dovecot::~Dovecot() = default;
std::filesystem::path Dovecot::ca_file() const { unavailable(); }
void Dovecot::add_user(const std::string&, const std::string&) { unavailable(); }
void Dovecot::append(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::vector<std::string>&) {
    unavailable();
}
void Dovecot::append_many(const std::string&, const std::string&, const std::vector<Seed>&) { unavailable(); }
void Dovecot::create_folder(const std::string&, const std::string&) { unavailable(); }
void Dovecot::delete_folder(const std::string&, const std::string&) { unavailable(); }
std::vector<StoredMessage> Dovecot::messages(const std::string&, const std::string&) { unavailable(); }
std::vector<std::string> Dovecot::folders(const std::string&) { unavailable(); }
std::string Dovecot::client_bytes(const std::string&) const { unavailable(); }
void Dovecot::clear_rawlog() const { unavailable(); }
std::string Dovecot::run_imap(const std::string&, const std::string&) { unavailable(); }
std::string Dovecot::log_text() const { unavailable(); }

}  // namespace tavolin_test
