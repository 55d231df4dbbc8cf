#pragma once
// A thin IMAP4rev1 client over OpenSSL. TLS from the first byte, certificate and host name
// checked against the system roots (SSL_CERT_FILE honoured), a deadline on connect and on
// every read and write. Several tagged commands may be in flight at once; replies are
// matched by tag. Every string argument goes on the wire as an atom, a quoted string or a
// literal as IMAP requires, never raw.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace engine::imap {

// A protocol-level failure: BAD replies, a rejected LOGIN, a malformed response.
TAVOLIN_ERROR_KIND(ImapError, tavolin::Error)
// The connection is gone (closed by the server, broken mid-response).
TAVOLIN_ERROR_KIND(ImapAbort, ImapError)

// One argument of a command.
struct Arg {
    enum class Kind { Raw, AString, QuotedString, Literal };
    Kind kind;
    std::string value;
    // Sent exactly as given: only for protocol syntax the client itself builds ("(BODY.PEEK[])", a UID).
    static Arg raw(std::string v) { return {Kind::Raw, std::move(v)}; }
    // An atom when plain, else a quoted string, else a literal (8-bit, CR, LF, NUL, long).
    static Arg astring(std::string v) { return {Kind::AString, std::move(v)}; }
    // Never an atom: a quoted string, or a literal when quoting cannot carry it.
    static Arg quoted(std::string v) { return {Kind::QuotedString, std::move(v)}; }
    // Always a literal (message bytes for APPEND).
    static Arg literal(std::string v) { return {Kind::Literal, std::move(v)}; }
};

// One untagged response ("* ..."), with its literals taken out.
struct Untagged {
    // The response text without "* " and without the final CRLF; each literal's bytes are
    // replaced by nothing, its "{n}" marker stays in place.
    std::string text;
    std::vector<std::string> literals;  // the literal payloads in order
};

struct Reply {
    std::string tag;
    std::string status;  // "OK", "NO" ("BAD" never: it throws ImapError)
    std::string text;    // the rest of the tagged line after the status word
    std::vector<Untagged> untagged;  // untagged responses that arrived for this command
    bool ok() const { return status == "OK"; }
};

// Parsed token of a response for the convenience readers below.
struct Token {
    enum class Kind { Atom, String, Literal, List, Nil };
    Kind kind = Kind::Atom;
    std::string value;             // atom text, unescaped quoted text, literal bytes
    std::vector<Token> children;   // list members
};
// Parses an untagged response into tokens; literals are taken from u.literals.
std::vector<Token> tokenize(const Untagged& u);

// Numbers of every "* SEARCH" response, in the server's order.
std::vector<std::string> search_uids(const Reply& r);
// The message (the BODY[] item) of the FETCH response that carries UID `uid`. A response
// without a UID item or with another UID never counts; two different messages for the
// same UID count as none.
std::optional<std::string> fetch_literal(const Reply& r, std::string_view uid);
// A UID set for one command: runs of consecutive UIDs as "a:b", the rest joined by commas.
std::string uid_set(const std::vector<std::string>& uids);
// Words of every "* CAPABILITY" response plus a [CAPABILITY ...] code of the tagged line.
std::vector<std::string> capability_words(const Reply& r);
// Mailbox names of every "* LIST" response: quoted names unescaped, literal names read.
std::vector<std::string> list_names(const Reply& r);

struct ConnectOptions {
    std::string host;
    int port = 993;
    std::chrono::milliseconds timeout{30000};  // connect and every single read or write
};

class Client {
public:
    explicit Client(const ConnectOptions& options);  // connects, TLS handshake, reads greeting
    ~Client();                                       // drops the connection without LOGOUT
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& greeting() const;

    // Sends one command and returns its tag without waiting for the completion. Waits only
    // for continuation requests of synchronizing literals (responses that arrive meanwhile
    // are kept for their commands).
    std::string send(std::string_view command, const std::vector<Arg>& args = {});
    // Reads until the tagged completion of `tag`. BAD -> ImapError with the server's text;
    // a closed or broken connection -> ImapAbort; deadline -> TimeoutError.
    Reply wait(const std::string& tag);
    Reply call(std::string_view command, const std::vector<Arg>& args = {}) { return wait(send(command, args)); }

    // LOGIN user password; anything but OK -> ImapError carrying the server's reply text.
    void login(const std::string& user, const std::string& password);
    // AUTHENTICATE {mechanism} with one client response (raw bytes, Base64 on the wire): sent
    // with the command when the server offers SASL-IR (RFC 4959), else after its first "+".
    // A further challenge (SASL error data, RFC 7628) is answered with `error_answer` and its
    // decoded text returned; the server then completes the command, normally with NO.
    struct AuthResult {
        Reply reply;
        std::string error_challenge;
    };
    AuthResult authenticate(const std::string& mechanism, const std::string& response, bool sasl_ir,
                            const std::string& error_answer = {});
    // LOGOUT, then close. Errors go to the caller.
    void logout();
    // The deadline for every later read and write.
    void set_timeout(std::chrono::milliseconds timeout);
    void close() noexcept;
    bool is_open() const noexcept;

    // Every byte this client sent; tests compare command lines with it.
    const std::string& sent_bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::imap
