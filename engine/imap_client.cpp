/*
 * Runs IMAP commands over one TLS connection and matches the server's responses to the commands
 * that caused them. Bytes leave through write_all and arrive through fill, which feeds the reader;
 * read_response yields one response and dispatch sorts it into continuation, untagged data or
 * tagged completion. send puts a new tag in inflight, dispatch moves the finished reply to done,
 * and wait takes it from there, so several commands can be open and be waited for in an order of
 * the caller's choosing. A time-out or break after the handshake sets broken, and check_usable
 * then refuses further traffic. The functions at the end extract UIDs, bodies, capabilities and
 * mailbox names from finished replies.
 */
#include "engine/imap_client.hpp"
#include "engine/imap_reader.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "engine/net.hpp"

namespace engine::imap {
namespace {

// OpenSSL's reason in words a user can act on; its English text follows in parentheses.
std::string verify_reason_de(long code, const std::string& host) {
    // Codes with the same remedy share a text. Unlisted codes get the general sentence, and the
    // English text the caller appends still tells them apart.
    switch (code) {
        case X509_V_ERR_CERT_HAS_EXPIRED: return "das Zertifikat ist abgelaufen";
        case X509_V_ERR_CERT_NOT_YET_VALID: return "das Zertifikat ist noch nicht gültig (Uhrzeit des Rechners prüfen)";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return "das Zertifikat ist selbst signiert";
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return "die Zertifikatskette endet in einem selbst signierten, nicht vertrauenswürdigen Zertifikat";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "der Aussteller des Zertifikats ist unbekannt oder nicht vertrauenswürdig";
        case X509_V_ERR_HOSTNAME_MISMATCH: return "das Zertifikat gilt nicht für den Servernamen " + host;
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return "das Zertifikat gilt nicht für die Adresse " + host;
        case X509_V_ERR_CERT_REVOKED: return "das Zertifikat wurde widerrufen";
        case X509_V_ERR_CERT_SIGNATURE_FAILURE: return "die Signatur des Zertifikats ist ungültig";
        case X509_V_ERR_INVALID_CA: return "ein Zertifikat der Kette darf keine Zertifikate ausstellen";
        case X509_V_ERR_INVALID_PURPOSE: return "das Zertifikat ist nicht für einen Server bestimmt";
        case X509_V_ERR_CERT_CHAIN_TOO_LONG: return "die Zertifikatskette ist zu lang";
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
        case X509_V_ERR_CA_MD_TOO_WEAK: return "das Zertifikat verwendet einen zu schwachen Schlüssel oder Hash";
        default: return "die Prüfung des Zertifikats ist fehlgeschlagen";
    }
}

using Clock = std::chrono::steady_clock;

// Nothing before LOGIN needs a literal of any size.
constexpr std::size_t MAX_GREETING_LITERAL_BYTES = 64 * 1024;

// Uses the German decimal comma and drops trailing zeros: 2000 gives "2 s", 1500 gives "1,5 s".
std::string seconds_text(std::chrono::milliseconds ms) {
    const long long v = ms.count();
    if (v % 1000 == 0) return std::to_string(v / 1000) + " s";
    std::string frac = std::to_string(v % 1000);
    // Restores the leading zeros lost by to_string: 50 ms has the remainder "50", padded to "050"
    // and trimmed to "0,05 s"; unpadded it would read "0,5 s".
    frac.insert(0, 3 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return std::to_string(v / 1000) + "," + frac + " s";
}

// Empties OpenSSL's error queue, oldest entry first, so a second call returns "". Callers take an
// empty result as a sign to look for another cause.
std::string openssl_errors() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// Rejects controls, space, DEL and non-ASCII bytes as well as the listed specials. ']' passes
// because IMAP allows it in an astring, the one place this test is used for.
bool is_atom_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '(': case ')': case '{': case '%': case '*': case '"': case '\\': return false;
        default: return true;
    }
}

// Short printable ASCII can travel as a quoted string; everything else needs a literal.
bool quotable(std::string_view s) {
    // The limit counts bytes before escaping. An empty string is quotable and travels as "".
    if (s.size() > 1000) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

// Escapes backslash and double quote only, so a"b becomes "a\"b". CR, LF and non-ASCII bytes would
// pass unchanged; callers must check quotable first.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

using SigpipeGuard = net::PipeGuard;

std::string upper_word(std::string_view s) { return tavolin::to_upper_ascii(s); }

}  // namespace

// The UID item of an untagged "n FETCH (... UID u ...)" response, or "" when it has none.
static std::string fetch_response_uid(const std::string& text) {
    // For "12 FETCH (FLAGS (\Seen) UID 345)" the first space is at 2, the seven characters after
    // it are "FETCH (", and the result is "345".
    std::size_t sp = text.find(' ');
    if (sp == std::string::npos || upper_word(text.substr(sp + 1, 7)) != "FETCH (") return {};
    // Positions found in this copy are applied to text, so upper-casing must not change the
    // length.
    const std::string up = upper_word(text);
    for (std::size_t pos = up.find("UID ", sp); pos != std::string::npos; pos = up.find("UID ", pos + 1)) {
        // Accepts UID only at the start of an item, not as the tail of a longer word. The search
        // begins at the space, so pos - 1 stays inside the string.
        if (up[pos - 1] != '(' && up[pos - 1] != ' ') continue;
        std::size_t a = pos + 4, b = a;
        while (b < text.size() && text[b] >= '0' && text[b] <= '9') ++b;
        if (b > a) return text.substr(a, b - a);
    }
    return {};
}

// State of one connection. A tag is in inflight from sending until its tagged completion, then in
// done until wait removes it; collected holds its untagged responses in the meantime.
struct Client::Impl {
    ConnectOptions opt;
    net::Socket fd = net::NO_SOCKET;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string greeting;
    // Plaintext handed to TLS, in order, for sent_bytes(). After a partial write just the accepted
    // part is added.
    std::string sent;
    // The callback captures this, so an Impl must stay at its address; Client holds it by pointer.
    ResponseReader reader{[this] { fill(); }};
    unsigned next_tag = 1;
    // Tags in the order sent. The front is the oldest open command and the default owner of
    // untagged responses.
    std::deque<std::string> inflight;
    std::map<std::string, std::vector<Untagged>> collected;
    std::map<std::string, Reply> done;
    std::map<std::string, std::string> commands;  // tag -> command word, for error texts
    // Servers may run pipelined FETCHes in parallel and send their data before any
    // completion, so FETCH data is matched to its command by UID, not by order.
    std::map<std::string, std::string> fetch_uid_tag;  // uid -> tag of its UID FETCH
    // Text of the latest BYE. It explains a later disconnect in the error message and tells logout
    // whether the server said goodbye.
    std::string bye_text;
    // Never reset. The handles stay allocated until release, so usable means ssl is set and broken
    // is false.
    bool broken = false;

    std::string where() const { return opt.host + ":" + std::to_string(opt.port); }

    // Runs after a failed constructor, on close and in the destructor, so it must tolerate
    // repetition: each handle is reset once it is freed. SSL_set_fd leaves ownership of the socket
    // with the caller, hence the separate close.
    void release() noexcept {
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (ctx) SSL_CTX_free(ctx);
        ctx = nullptr;
        net::close(fd);
        fd = net::NO_SOCKET;
    }

    // Waits until fd is ready for `events`; false on time-out.
    bool wait_fd(int events) { return net::wait(fd, events, opt.timeout) != 0; }

    void tcp_connect() { fd = net::connect_tcp(opt.host, opt.port, opt.timeout, where(), seconds_text(opt.timeout)); }

    // Settings on ctx must precede SSL_new, which copies them, and the expected host must be set
    // before SSL_connect, which checks it. On a throw, ctx and ssl stay set for the constructor's
    // catch block to release.
    void tls_handshake() {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) throw tavolin::SSLError("TLS nicht verfügbar: " + openssl_errors());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        net::use_system_trust(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        if (!ssl) throw tavolin::SSLError("TLS nicht verfügbar: " + openssl_errors());
        SSL_set_fd(ssl, static_cast<int>(fd));
        // Certificates list IP addresses separately from DNS names, so they need their own check.
        // SNI carries host names only and is therefore left out for an address.
        if (net::is_ip_address(opt.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), opt.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, opt.host.c_str());
            SSL_set1_host(ssl, opt.host.c_str());
        }
        // Repeats SSL_connect until it completes, waiting for the direction TLS asks for. The
        // time-out applies to each wait, not to the handshake as a whole.
        for (;;) {
            // SSL_get_error also looks at the thread's error queue; a leftover entry would make a
            // plain "want read" look like a failure.
            ERR_clear_error();
            int r;
            {
                SigpipeGuard guard;  // the handshake writes too
                r = SSL_connect(ssl);
            }
            if (r == 1) return;
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait_fd(e == SSL_ERROR_WANT_READ ? net::READABLE : net::WRITABLE))
                    throw tavolin::TimeoutError("Zeitüberschreitung beim TLS-Aufbau mit " + where() + " (" +
                                                seconds_text(opt.timeout) + ")");
                continue;
            }
            // Tested before the general error, because a rejected certificate also surfaces as a
            // handshake failure and the verify result names the actual cause.
            long vr = SSL_get_verify_result(ssl);
            if (vr != X509_V_OK)
                throw tavolin::SSLCertVerificationError("Zertifikat von " + where() + " nicht vertrauenswürdig: " +
                                                        verify_reason_de(vr, opt.host) + " (" +
                                                        X509_verify_cert_error_string(vr) + ")");
            // Takes the most specific source available: OpenSSL's queue, then the system error,
            // then a general phrase.
            std::string detail = openssl_errors();
            if (detail.empty()) detail = e == SSL_ERROR_SYSCALL && net::last_error() ? tavolin::errno_text_de(net::last_error())
                                                                         : "Verbindung unterbrochen";
            throw tavolin::SSLError("TLS-Verbindung zu " + where() + " fehlgeschlagen: " + detail);
        }
    }

    // Marks the connection unusable before throwing, so a caller that catches the exception cannot
    // go on mid-stream. A BYE received earlier is added as the server's own explanation.
    [[noreturn]] void abort_connection(const std::string& why) {
        broken = true;
        std::string msg = "Verbindung zu " + where() + " unterbrochen: " + why;
        if (!bye_text.empty()) msg += " (Server: " + bye_text + ")";
        throw ImapAbort(msg);
    }

    // ssl is null after close; broken covers a connection that failed but has not been released
    // yet.
    void check_usable() {
        if (!ssl || broken) throw ImapAbort("Verbindung zu " + where() + " ist geschlossen");
    }

    // Returns only when all bytes are accepted. Each call offers at most 1 MiB, which fits
    // SSL_write's int length. After a WANT result off is unchanged, so the retry repeats the same
    // buffer and length, as OpenSSL requires.
    void write_all(std::string_view data) {
        check_usable();
        SigpipeGuard guard;
        std::size_t off = 0;
        while (off < data.size()) {
            ERR_clear_error();
            int r = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<std::size_t>(data.size() - off, 1 << 20)));
            if (r > 0) {
                sent.append(data.data() + off, static_cast<std::size_t>(r));
                off += static_cast<std::size_t>(r);
                continue;
            }
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_WRITE) {
                // While our data cannot go out, take in what the server sends: with many commands
                // in flight it may be blocked on its own replies, waiting for us to read them.
                const int pr = net::wait(fd, net::WRITABLE | net::READABLE, opt.timeout);
                if (pr == 0) {
                    broken = true;
                    throw tavolin::TimeoutError("Zeitüberschreitung beim Senden an " + where() + " (" +
                                                seconds_text(opt.timeout) + ")");
                }
                // Reads only while writing is impossible; if both are ready, the write is tried
                // first. The bytes are merely buffered in the reader, so done and collected do not
                // change during a write.
                if ((pr & net::READABLE) && !(pr & net::WRITABLE) && !read_available())
                    abort_connection("vom Server geschlossen");
                continue;
            }
            // TLS needs input of its own before it can write; the repeated SSL_write consumes it.
            if (e == SSL_ERROR_WANT_READ) {
                if (!wait_fd(net::READABLE)) {
                    broken = true;
                    throw tavolin::TimeoutError("Zeitüberschreitung beim Senden an " + where() + " (" +
                                                seconds_text(opt.timeout) + ")");
                }
                continue;
            }
            abort_connection(e == SSL_ERROR_SYSCALL && net::last_error() ? tavolin::errno_text_de(net::last_error()) : "Senden fehlgeschlagen");
        }
    }

    // Clears the error queue first, so that the caller's SSL_get_error judges this read alone.
    int guarded_read(char* buf, int size) {
        ERR_clear_error();
        SigpipeGuard guard;  // a read may answer with an alert or a key update
        return SSL_read(ssl, buf, size);
    }

    // Buffers whatever has arrived without waiting; false when the stream has ended or broken.
    bool read_available() {
        // Drains until SSL_read wants more, since TLS can hold decrypted bytes for which the
        // socket no longer reports readable.
        char buf[65536];
        for (;;) {
            const int r = guarded_read(buf, sizeof buf);
            if (r > 0) {
                reader.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            ERR_clear_error();
            // A WANT result means drained but alive. Anything else, including an orderly TLS
            // close, counts as ended; the queue is already cleared, so the caller reports a
            // general reason.
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
    }

    // Reads more bytes into the reader; throws on EOF, break or time-out.
    void fill() {
        // Returns after the first successful read, however few bytes it brought, so a response may
        // take several calls. Each wait gets the full time-out, which therefore limits silence
        // rather than total duration.
        check_usable();
        char buf[65536];
        for (;;) {
            const int r = guarded_read(buf, sizeof buf);
            if (r > 0) {
                reader.append(buf, static_cast<std::size_t>(r));
                return;
            }
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait_fd(e == SSL_ERROR_WANT_READ ? net::READABLE : net::WRITABLE)) {
                    broken = true;
                    throw tavolin::TimeoutError("Zeitüberschreitung: keine Antwort von " + where() + " innerhalb von " +
                                                seconds_text(opt.timeout));
                }
                continue;
            }
            // Peeks instead of popping, so that openssl_errors below can still report the entry if
            // this is not an end of stream.
            const unsigned long first = ERR_peek_error();
            // A closed stream shows up in three ways: an orderly TLS close, a system-call error
            // without an error number, or an unexpected-EOF reason, depending on the OpenSSL
            // version. All three get the same message.
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && net::last_error() == 0) ||
                (e == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                ERR_clear_error();
                abort_connection("vom Server geschlossen");
            }
            abort_connection(e == SSL_ERROR_SYSCALL ? tavolin::errno_text_de(net::last_error()) : openssl_errors());
        }
    }

    // One response; one the reader refuses (too large, too deep) ends the connection.
    RawResponse read_response(std::size_t max_literal = MAX_LITERAL_BYTES) {
        try {
            return reader.read_response(max_literal);
        } catch (const ImapResponseRefused& e) {
            abort_connection(e.what());
        }
    }

    // Handles one response; returns true when it was a continuation request.
    bool dispatch(RawResponse&& r) {
        // Must come before the tag lookup, where "+" would count as an unknown tag. The
        // continuation's text is dropped here; authenticate needs it and so looks at the response
        // before calling dispatch.
        if (!r.text.empty() && r.text[0] == '+') return true;
        if (r.text.rfind("* ", 0) == 0 || r.text == "*") {
            Untagged u{r.text.size() > 2 ? r.text.substr(2) : std::string(), std::move(r.literals)};
            // A BYE is only noted, not thrown: during LOGOUT it is expected, and otherwise the
            // break that follows reports it.
            if (upper_word(u.text.substr(0, 4)) == "BYE " || upper_word(u.text) == "BYE")
                bye_text = u.text.size() > 4 ? u.text.substr(4) : std::string();
            // With no command open, an untagged response has no owner and is discarded.
            if (!inflight.empty()) {
                std::string target = inflight.front();
                // With A5 fetching UID 10 and A6 fetching UID 11, "* 3 FETCH (UID 11 ...)" goes to
                // A6 although A5 is older. A response without a UID yields "", which is never a
                // key because send registers only digits, so it stays with the oldest command.
                if (!fetch_uid_tag.empty()) {
                    auto f = fetch_uid_tag.find(fetch_response_uid(u.text));
                    if (f != fetch_uid_tag.end()) target = f->second;
                }
                collected[target].push_back(std::move(u));
            }
            return false;
        }
        auto sp = r.text.find(' ');
        std::string tag = r.text.substr(0, sp);
        auto it = std::find(inflight.begin(), inflight.end(), tag);
        // An unknown tag or a tag without a status means that commands and replies no longer line
        // up, so the connection is given up.
        if (it == inflight.end() || sp == std::string::npos) {
            broken = true;
            throw ImapError("Unerwartete Antwort von " + where() + ": " + tavolin::decode_utf8_replace(r.text));
        }
        // "A7 OK done" becomes tag "A7", status "OK" and text "done"; without a second space the
        // text is empty.
        std::string rest = r.text.substr(sp + 1);
        auto sp2 = rest.find(' ');
        Reply reply;
        reply.tag = tag;
        reply.status = upper_word(rest.substr(0, sp2));
        reply.text = sp2 == std::string::npos ? std::string() : rest.substr(sp2 + 1);
        // The lookup creates an empty entry if the command had no untagged data; the erase below
        // removes it either way.
        reply.untagged = std::move(collected[tag]);
        collected.erase(tag);
        inflight.erase(it);
        // A tag is registered for at most one UID, so the first hit ends the search. Removing it
        // keeps later responses from being filed under a finished command.
        for (auto f = fetch_uid_tag.begin(); f != fetch_uid_tag.end(); ++f)
            if (f->second == tag) {
                fetch_uid_tag.erase(f);
                break;
            }
        done[tag] = std::move(reply);
        return false;
    }

    // Waits for "+" after a synchronizing literal's size; false when the command completed instead.
    bool wait_continuation(const std::string& tag) {
        // Checks done before each read, because a NO or BAD can arrive instead of the "+".
        // Untagged data and completions of other commands are filed along the way.
        for (;;) {
            if (done.count(tag)) return false;
            if (dispatch(read_response())) return true;
        }
    }
};

// Ends with a greeted connection or with an exception and everything released. The catch block is
// needed because a destructor does not run for an object whose constructor threw.
Client::Client(const ConnectOptions& options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = options;
    try {
        impl_->tcp_connect();
        impl_->tls_handshake();
        // Read directly rather than dispatched: no command is open yet, so dispatch would throw
        // the greeting away.
        RawResponse g = impl_->read_response(MAX_GREETING_LITERAL_BYTES);
        const std::string up = upper_word(g.text.substr(0, 10));
        if (up.rfind("* OK", 0) == 0 || up.rfind("* PREAUTH", 0) == 0) {
            // Keeps the status word, "OK" or "PREAUTH", so the two cases remain distinguishable
            // through greeting().
            impl_->greeting = g.text.substr(2);
        } else if (up.rfind("* BYE", 0) == 0) {
            throw ImapError("Server " + impl_->where() + " lehnt die Verbindung ab: " +
                            tavolin::decode_utf8_replace(g.text.size() > 6 ? g.text.substr(6) : std::string()));
        } else {
            throw ImapError("Ungültige Begrüßung von " + impl_->where() + ": " + tavolin::decode_utf8_replace(g.text));
        }
    } catch (...) {
        impl_->release();
        throw;
    }
}

Client::~Client() { close(); }

const std::string& Client::greeting() const { return impl_->greeting; }

// Returns once the command is written, without waiting for its completion; only literals make it
// wait for the server. LOGIN with the astring bob and the quoted argument "ü" writes "A1 LOGIN bob
// {2}", waits for "+", then sends the two bytes and the closing line break.
std::string Client::send(std::string_view command, const std::vector<Arg>& args) {
    Impl& s = *impl_;
    s.check_usable();
    const std::string tag = "A" + std::to_string(s.next_tag++);
    // Segments end where a literal's bytes follow; each waits for the server's "+".
    std::vector<std::string> segments(1, tag + " " + std::string(command));
    // literals[i] belongs between segments[i] and segments[i + 1], so there is one segment more
    // than there are literals.
    std::vector<std::string> literals;
    for (const Arg& a : args) {
        std::string& cur = segments.back();
        cur += ' ';
        // Must be the last step for an argument: emplace_back can reallocate segments and leave
        // cur dangling. The size is in bytes, not characters.
        auto as_literal = [&] {
            cur += "{" + std::to_string(a.value.size()) + "}\r\n";
            literals.push_back(a.value);
            segments.emplace_back();
        };
        switch (a.kind) {
            case Arg::Kind::Raw:
                // A line break would end the command early and turn the rest into another one. The
                // explicit length 3 keeps the NUL in the search set. Nothing is registered or sent
                // yet, so the connection stays usable after the throw.
                if (a.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                    throw tavolin::ValueError("IMAP-Argument enthält Zeilenumbruch oder NUL");
                cur += a.value;
                break;
            // Picks the simplest form that fits: INBOX goes as an atom, a name with a space is
            // quoted, and one with an umlaut becomes a literal.
            case Arg::Kind::AString: {
                bool atom = !a.value.empty() && a.value.size() <= 1000;
                for (unsigned char c : a.value)
                    if (!is_atom_char(c)) atom = false;
                // A bare NIL could be read as the protocol's null value, so the word is quoted.
                if (atom && upper_word(a.value) == "NIL") atom = false;
                if (atom) cur += a.value;
                else if (quotable(a.value)) cur += quote(a.value);
                else as_literal();
                break;
            }
            case Arg::Kind::QuotedString:
                if (quotable(a.value)) cur += quote(a.value);
                else as_literal();
                break;
            case Arg::Kind::Literal: as_literal(); break;
        }
    }
    segments.back() += "\r\n";
    // Registered before writing, because the completion can already arrive while a literal waits
    // for its "+", and dispatch rejects unknown tags.
    s.inflight.push_back(tag);
    s.commands[tag] = upper_word(command);
    // Only a single plain number is registered. For a set such as 10:20 the data goes to the
    // oldest open command.
    if (s.commands[tag] == "UID FETCH" && !args.empty() && args[0].kind == Arg::Kind::Raw &&
        !args[0].value.empty() && args[0].value.find_first_not_of("0123456789") == std::string::npos)
        s.fetch_uid_tag[args[0].value] = tag;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) {
            s.write_all(literals[i - 1]);
        }
        s.write_all(segments[i]);
        // After a refusal the server no longer expects the literal and would read it as a new
        // command. The tagged answer is already in done, where wait finds it.
        if (i + 1 < segments.size() && !s.wait_continuation(tag)) break;  // refused before the literal
    }
    return tag;
}

// Hands out each reply once and removes it. NO is returned for the caller to judge, while BAD and
// unknown statuses throw. Completions of other tags read on the way stay in done for their own
// wait.
Reply Client::wait(const std::string& tag) {
    Impl& s = *impl_;
    for (;;) {
        auto it = s.done.find(tag);
        if (it != s.done.end()) {
            Reply r = std::move(it->second);
            s.done.erase(it);
            const std::string cmd = s.commands[tag];
            s.commands.erase(tag);
            if (r.status == "BAD")
                throw ImapError("IMAP-Befehl " + cmd + " abgelehnt: BAD " + tavolin::decode_utf8_replace(r.text));
            if (r.status != "OK" && r.status != "NO")
                throw ImapError("Ungültige Antwort auf " + cmd + ": " + r.status + " " +
                                tavolin::decode_utf8_replace(r.text));
            return r;
        }
        // Without this check, an unknown or already collected tag would block until the time-out.
        if (std::find(s.inflight.begin(), s.inflight.end(), tag) == s.inflight.end())
            throw ImapError("Kein offener IMAP-Befehl mit dem Kennzeichen " + tag);
        s.dispatch(s.read_response());
    }
}

// The password goes as a quoted string or literal, even where an atom would do. The error text
// names the user and the server's answer, not the password.
void Client::login(const std::string& user, const std::string& password) {
    Reply r = call("LOGIN", {Arg::astring(user), Arg::quoted(password)});
    if (!r.ok())
        throw ImapError("Anmeldung bei " + impl_->where() + " als " + user +
                        " abgelehnt: Benutzername oder Passwort prüfen. Antwort des Servers: " +
                        tavolin::decode_utf8_replace(r.text));
}

namespace {

}  // namespace

Client::AuthResult Client::authenticate(const std::string& mechanism, const std::string& response, bool sasl_ir,
                                        const std::string& error_answer) {
    Impl& s = *impl_;
    s.check_usable();
    const std::string tag = "A" + std::to_string(s.next_tag++);
    const std::string encoded = response.empty() ? std::string("=") : tavolin::b64encode(response);
    // Registered before writing, as in send, so that dispatch recognizes the completion.
    s.inflight.push_back(tag);
    s.commands[tag] = "AUTHENTICATE";
    s.write_all(tag + " AUTHENTICATE " + mechanism + (sasl_ir ? " " + encoded : std::string()) + "\r\n");
    AuthResult result;
    bool response_sent = sasl_ir;
    int challenges = 0;
    // Continuations are read here: the general reader only counts them.
    while (!s.done.count(tag)) {
        RawResponse r = s.read_response();
        if (r.text.empty() || r.text[0] != '+') {
            s.dispatch(std::move(r));
            continue;
        }
        // Without an initial response on the command line, the first "+" merely asks for it. It is
        // neither decoded nor counted as a challenge.
        if (!response_sent) {
            s.write_all(encoded + "\r\n");
            response_sent = true;
            continue;
        }
        // Later challenges carry the server's error details and need an answer before the tagged
        // completion follows. Two are answered; a third ends the exchange so that a server cannot
        // prolong it indefinitely.
        if (++challenges > 2) {
            s.broken = true;
            throw ImapError("Der Server " + s.where() + " beendet die Anmeldung nicht (AUTHENTICATE " + mechanism + ")");
        }
        const std::string data = r.text.size() > 2 ? r.text.substr(2) : std::string();
        // Invalid Base64 gives an empty text, and the decoded data is cut to 4096 bytes. A second
        // challenge replaces the first.
        result.error_challenge = tavolin::decode_utf8_replace(tavolin::b64decode(data).value_or(std::string()).substr(0, 4096));
        s.write_all(tavolin::b64encode(error_answer) + "\r\n");
    }
    // The tag is already in done, so this reads nothing more; it still throws on BAD.
    result.reply = wait(tag);
    return result;
}

void Client::logout() {
    // Forgets an earlier BYE, so that only one received from here on makes a disconnect count as a
    // completed logout.
    impl_->bye_text.clear();
    try {
        // The reply's content is ignored: even a NO leads to closing. Every path out of this
        // method closes the connection.
        wait(send("LOGOUT"));
    } catch (const ImapAbort&) {
        // A server may close right after its BYE; that is a completed logout.
        const bool said_bye = !impl_->bye_text.empty();
        close();
        if (!said_bye) throw;
        return;
    } catch (...) {
        close();
        throw;
    }
    close();
}

// Applies from the next wait on, since the value is read each time.
void Client::set_timeout(std::chrono::milliseconds timeout) { impl_->opt.timeout = timeout; }

// Frees only the handles. Greeting, sent bytes and replies already in done remain readable.
void Client::close() noexcept {
    if (impl_) impl_->release();
}

// Reflects what has been noticed so far; a disconnect by the server shows only at the next read or
// write.
bool Client::is_open() const noexcept { return impl_ && impl_->ssl && !impl_->broken; }

const std::string& Client::sent_bytes() const { return impl_->sent; }

// ---- response readers (the tokenizer is in imap_reader.cpp) ----------------------------

std::vector<std::string> search_uids(const Reply& r) {
    // Gathers hits from all SEARCH responses, keeping order and duplicates. "SEARCH 4 9 (MODSEQ
    // 917)" gives 4 and 9, as the list is not an atom. No hits and no SEARCH response both give an
    // empty vector.
    std::vector<std::string> out;
    for (const Untagged& u : r.untagged) {
        auto toks = tokenize(u);
        if (toks.empty() || toks[0].kind != Token::Kind::Atom || upper_word(toks[0].value) != "SEARCH") continue;
        for (std::size_t i = 1; i < toks.size(); ++i) {
            const std::string& v = toks[i].value;
            if (toks[i].kind == Token::Kind::Atom && !v.empty() &&
                v.find_first_not_of("0123456789") == std::string::npos)
                out.push_back(v);
        }
    }
    return out;
}

namespace {

// UIDs compare as numbers ("007" is 7); anything but digits never matches.
bool same_uid(std::string_view a, std::string_view b) {
    // Keeps the last digit, so "000" becomes "0". Comparing the trimmed text avoids overflow
    // however long the number is.
    auto trim = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    if (a.empty() || b.empty() || a.find_first_not_of("0123456789") != std::string_view::npos ||
        b.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    return trim(a) == trim(b);
}

}  // namespace

// Returns nothing if the UID is absent, its body is not a string, or two responses disagree. An
// empty body is a valid result and differs from nothing.
std::optional<std::string> fetch_literal(const Reply& r, std::string_view uid) {
    std::optional<std::string> found;
    for (const Untagged& u : r.untagged) {
        auto toks = tokenize(u);
        if (toks.size() < 3 || upper_word(toks[1].value) != "FETCH" || toks[2].kind != Token::Kind::List) continue;
        const auto& items = toks[2].children;
        bool uid_matches = false;
        const Token* body = nullptr;
        // Items alternate between name and value; an odd one at the end is ignored. The UID may
        // follow the body, so the match is judged only after the loop.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            const std::string key = upper_word(items[i].value);
            if (key == "UID") uid_matches = same_uid(items[i + 1].value, uid);
            else if (key == "BODY[]" && !body) body = &items[i + 1];
        }
        if (!uid_matches || !body) continue;
        if (body->kind != Token::Kind::Literal && body->kind != Token::Kind::String) return std::nullopt;
        // A repeated response with identical bytes is accepted; with different bytes there is no
        // telling which is right.
        if (found && *found != body->value) return std::nullopt;
        found = body->value;
    }
    return found;
}

// Joins ascending runs: 4, 5, 6, 9 gives "4:6,9". The input is not sorted, so 3, 2 stays "3,2",
// and an entry that is not a number is copied unchanged. An empty list gives "".
std::string uid_set(const std::vector<std::string>& uids) {
    std::string out;
    auto number = [](const std::string& s) -> std::optional<unsigned long long> {
        // IMAP UIDs are 32-bit and have at most ten digits; the limit also keeps stoull from
        // overflowing.
        if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoull(s);
    };
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        if (auto first = number(uids[i])) {
            while (j + 1 < uids.size()) {
                auto n = number(uids[j + 1]);
                // Compares with the value expected at that position: in 4, 5, 6, 9 the fourth
                // entry would have to be 4 + 3 = 7, so 9 ends the run.
                if (!n || *n != *first + (j + 1 - i)) break;
                ++j;
            }
        }
        if (!out.empty()) out += ',';
        out += uids[i];
        if (j > i) out += ":" + uids[j];
        i = j + 1;
    }
    return out;
}

// Servers announce capabilities in an untagged response or in a bracketed code in the completion
// text, so both are read. Words keep their case, and duplicates stay.
std::vector<std::string> capability_words(const Reply& r) {
    std::vector<std::string> out;
    auto add_words = [&](std::string_view text) {
        for (auto& w : tavolin::split_whitespace(text)) out.push_back(w);
    };
    for (const Untagged& u : r.untagged) {
        if (upper_word(u.text.substr(0, 11)) == "CAPABILITY " ) add_words(std::string_view(u.text).substr(11));
    }
    const std::string up = upper_word(r.text);
    if (up.rfind("[CAPABILITY ", 0) == 0) {
        auto close = r.text.find(']');
        // 12 is the length of "[CAPABILITY "; without a closing bracket the rest of the text is
        // taken.
        add_words(std::string_view(r.text).substr(12, close == std::string::npos ? std::string::npos : close - 12));
    }
    return out;
}

// In LIST (\HasNoChildren) "/" INBOX the tokens are the word, the attribute list, the separator
// and the name, hence index 3. The name is returned as received, without decoding.
std::vector<std::string> list_names(const Reply& r) {
    std::vector<std::string> out;
    for (const Untagged& u : r.untagged) {
        auto toks = tokenize(u);
        if (toks.size() < 4 || upper_word(toks[0].value) != "LIST" || toks[1].kind != Token::Kind::List) continue;
        out.push_back(toks[3].value);
    }
    return out;
}

}  // namespace engine::imap
