/*
 * Runs an IMAP client against local servers and checks the bytes it sends, the replies it hands
 * back and the exceptions it throws. Most tests give a ScriptedImapServer a list of expected
 * commands with canned answers, connect a Client to its port, then use call, or send followed by
 * wait, and compare the results. The server has to exist first, because its port goes into the
 * options and the Client constructor already reads the greeting. Tags count up from A1 on each
 * connection, so the expected transcripts depend on the order of the commands. The reply readers
 * are also fed hand-built replies, and the TLS tests talk to a Dovecot instance.
 */
#include "engine/imap_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tests/support/dovecot.hpp"
#include "tests/support/scripted_imap_server.hpp"

using engine::imap::Arg;
using engine::imap::Client;
using engine::imap::ConnectOptions;
using engine::imap::ImapAbort;
using engine::imap::ImapError;
using tavolin_test::ScriptedImapServer;
using tavolin_test::ScriptStep;
using Then = ScriptStep::Then;
using Script = std::vector<ScriptStep>;

namespace {

// The host name matters as well as the port: the TLS tests check the certificate against
// localhost. Tests that expect a timeout pass a much shorter one than the default, so that they
// end quickly.
ConnectOptions options_for(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return ConnectOptions{"localhost", port, timeout};
}

// One command with its arguments, and the complete transcript expected for it, including the tag
// and the final CR LF.
struct WireCase {
    const char* name;
    std::string command;
    std::vector<Arg> args;
    std::string wire;  // exactly what the server must receive
};

}  // namespace

// Names and secrets go out as atom, quoted string or literal; nothing can break out of its argument.
TEST(ImapClientWire, ArgumentsAreAtomQuotedOrLiteral) {
    // Literal counts are bytes, not characters: "Entwürfe" has 8 letters but is announced as {9},
    // because ü takes two bytes in UTF-8. In the CR LF case the count is 1 + 2 + 15 = 18, so the
    // embedded "A2 DELETE INBOX" stays part of the mailbox name instead of being read as a second
    // command.
    const std::vector<WireCase> cases = {
        {"plain atom", "SELECT", {Arg::astring("INBOX.Trash")}, "A1 SELECT INBOX.Trash\r\n"},
        {"space quoted", "SELECT", {Arg::astring("INBOX.Gesendete Objekte")}, "A1 SELECT \"INBOX.Gesendete Objekte\"\r\n"},
        {"quote and backslash escaped", "SELECT", {Arg::astring("a\"b\\c")}, "A1 SELECT \"a\\\"b\\\\c\"\r\n"},
        {"wildcards not atoms", "SELECT", {Arg::astring("a*%")}, "A1 SELECT \"a*%\"\r\n"},
        {"empty quoted", "LIST", {Arg::quoted(""), Arg::raw("*")}, "A1 LIST \"\" *\r\n"},
        {"NIL is not an atom", "SELECT", {Arg::astring("NIL")}, "A1 SELECT \"NIL\"\r\n"},
        {"8-bit as literal", "SELECT", {Arg::astring("Entw\xc3\xbcrfe")}, "A1 SELECT {9}\r\nEntw\xc3\xbcrfe\r\n"},
        {"CR LF injection as literal", "SELECT", {Arg::astring("X\r\nA2 DELETE INBOX")},
         "A1 SELECT {18}\r\nX\r\nA2 DELETE INBOX\r\n"},
        {"password quoted, never atom", "LOGIN", {Arg::astring("anna"), Arg::quoted("geheim")},
         "A1 LOGIN anna \"geheim\"\r\n"},
        {"password with quote and backslash", "LOGIN", {Arg::astring("anna"), Arg::quoted("p\"w\\1")},
         "A1 LOGIN anna \"p\\\"w\\\\1\"\r\n"},
        {"password with CR LF as literal", "LOGIN", {Arg::astring("anna"), Arg::quoted("x\r\nA2 LOGOUT")},
         "A1 LOGIN anna {12}\r\nx\r\nA2 LOGOUT\r\n"},
        {"two literals", "RENAME", {Arg::astring("\xc3\xa4"), Arg::astring("\xc3\xb6")},
         "A1 RENAME {2}\r\n\xc3\xa4 {2}\r\n\xc3\xb6\r\n"},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and client for each case restart the tags, which is why every expected line
        // begins with A1.
        ScriptedImapServer server(Script{{"", "$TAG OK done\r\n"}});
        Client client(options_for(server.port()));
        EXPECT_TRUE(client.call(c.command, c.args).ok());
        EXPECT_EQ(server.received(), c.wire);
        // The client's own record of what it sent has to agree with what arrived at the other end,
        // literals included.
        EXPECT_EQ(client.sent_bytes(), c.wire);
        EXPECT_EQ(server.mismatches(), "");
    }
}

// A raw argument goes out without quoting, so a line break in it would end the command early and
// start another. There is no encoding to fall back on, hence an exception.
TEST(ImapClientWire, RawArgumentRefusesLineBreaks) {
    ScriptedImapServer server(Script{});
    Client client(options_for(server.port()));
    EXPECT_THROW(client.send("UID FETCH", {Arg::raw("1\r\nA9 LOGOUT")}), tavolin::ValueError);
    // Nothing may have arrived, not even the tag or the command name: the argument has to be
    // refused before the first byte is written, or the server would be left with half a command.
    EXPECT_EQ(server.received(), "");
}

TEST(ImapClientReplies, NoIsAStatusBadThrowsAndConnectionStaysUsable) {
    ScriptedImapServer server(Script{
        {"SELECT Nirgendwo", "$TAG NO [NONEXISTENT] Mailbox doesn't exist: Nirgendwo\r\n"},
        {"UID SEARCH *", "$TAG BAD Error in IMAP command UID SEARCH: Unknown argument\r\n"},
        {"NOOP", "$TAG OK NOOP completed\r\n"},
    });
    Client client(options_for(server.port()));
    // NO is an ordinary outcome that the caller reads from status. The text keeps the bracketed
    // response code and drops only the tag and the status word.
    auto r = client.call("SELECT", {Arg::astring("Nirgendwo")});
    EXPECT_EQ(r.status, "NO");
    EXPECT_EQ(r.text, "[NONEXISTENT] Mailbox doesn't exist: Nirgendwo");
    // The ImapAbort handler comes first so that an abort is reported as a failure even if
    // ImapError would catch it too. FAIL returns from the test, so the NOOP below runs only after
    // the expected exception.
    try {
        client.call("UID SEARCH", {Arg::raw("BOGUS")});
        FAIL() << "BAD must throw";
    } catch (const ImapAbort&) {
        FAIL() << "BAD is no abort";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.kind(), "ImapError");
        EXPECT_NE(std::string(e.what()).find("Unknown argument"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(client.call("NOOP").ok());
}

// Unlike call, which returns a NO as a status, login turns it into an exception, so a caller
// cannot carry on unauthenticated by forgetting to check.
TEST(ImapClientReplies, LoginRejectedCarriesServerText) {
    ScriptedImapServer server(Script{{"LOGIN anna \"falsch\"", "$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}});
    Client client(options_for(server.port()));
    try {
        client.login("anna", "falsch");
        FAIL();
    } catch (const ImapError& e) {
        // German, naming server and user, with the server's own text.
        EXPECT_EQ(std::string(e.what()), "Anmeldung bei " + server.host() + ":" + std::to_string(server.port()) +
                                             " als anna abgelehnt: Benutzername oder Passwort prüfen. Antwort des "
                                             "Servers: [AUTHENTICATIONFAILED] Authentication failed.");
    }
}

// The greeting is read while the client is being constructed, so the refusal comes out of the
// constructor and no Client object exists afterwards.
TEST(ImapClientReplies, GreetingByeIsAnError) {
    ScriptedImapServer server(Script{}, "* BYE Zu viele Verbindungen\r\n");
    try {
        Client client(options_for(server.port()));
        FAIL();
    } catch (const ImapError& e) {
        EXPECT_NE(std::string(e.what()).find("Zu viele Verbindungen"), std::string::npos) << e.what();
    }
}

// Literal payloads are taken by their byte count, whatever they hold.
TEST(ImapClientReplies, LiteralsAreBinarySafe) {
    const std::string body = std::string("Subject: x\r\n\r\n) {5}\r\n* 9 FETCH (\0\xff", 30) + "\r\nA1 OK fake\r\n";
    ScriptedImapServer server(Script{
        {"UID FETCH 7 (BODY.PEEK[])",
         "* 3 FETCH (UID 7 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n$TAG OK Fetch completed\r\n"},
        {"LIST \"\" *",
         "* LIST (\\HasNoChildren) \".\" INBOX\r\n"
         "* LIST (\\HasNoChildren) \".\" \"INBOX.Gesendete Objekte\"\r\n"
         "* LIST (\\HasNoChildren) \".\" \"INBOX.Sag \\\"Hallo\\\"\"\r\n"
         "* LIST (\\HasNoChildren) \".\" {13}\r\nINBOX.Zeile 2\r\n"
         "* LIST (\\HasNoChildren) NIL Archiv\r\n"
         "$TAG OK List completed\r\n"},
    });
    Client client(options_for(server.port()));
    auto fetched = client.call("UID FETCH", {Arg::raw("7"), Arg::raw("(BODY.PEEK[])")});
    ASSERT_TRUE(fetched.ok());
    // The payload itself holds a line starting "* 9 FETCH" and a line "A1 OK fake". A single
    // untagged response shows that neither was taken for a response or for the completion of A1.
    ASSERT_EQ(fetched.untagged.size(), 1u);
    EXPECT_EQ(engine::imap::fetch_literal(fetched, "7"), body);

    auto listed = client.call("LIST", {Arg::quoted(""), Arg::raw("*")});
    // Names come back decoded whichever form the server chose: atom, quoted string with escapes
    // removed, or literal. The last entry has NIL in place of the hierarchy separator and must
    // still yield its name.
    EXPECT_EQ(engine::imap::list_names(listed),
              (std::vector<std::string>{"INBOX", "INBOX.Gesendete Objekte", "INBOX.Sag \"Hallo\"", "INBOX.Zeile 2",
                                        "Archiv"}));
}

// A FETCH answer counts only for the UID it names, and only with the whole message.
TEST(ImapClientReplies, FetchLiteralOnlyForTheRequestedUid) {
    using engine::imap::Untagged;
    // Builds a completed reply without a server. Each untagged entry pairs the response text,
    // where a {n} marker stands in for the payload, with the list of payloads.
    auto reply = [](std::vector<Untagged> u) {
        engine::imap::Reply r;
        r.status = "OK";
        r.untagged = std::move(u);
        return r;
    };
    // All cases ask for UID 3. The UID is compared as a number, so 0003 matches and 33 does not,
    // and the sequence number before FETCH does not count. Two answers for UID 3 with different
    // bodies give no result, since nothing tells which one is right.
    const struct {
        const char* name;
        std::vector<Untagged> untagged;
        std::optional<std::string> want;
    } cases[] = {
        {"its own UID", {{"3 FETCH (UID 3 BODY[] {3})", {"drei"}}}, "drei"},
        {"UID after the body", {{"3 FETCH (BODY[] {4} UID 3)", {"drei"}}}, "drei"},
        {"leading zeros", {{"3 FETCH (UID 0003 BODY[] {4})", {"drei"}}}, "drei"},
        {"another UID", {{"1 FETCH (UID 999 BODY[] {4})", {"eins"}}}, std::nullopt},
        {"no UID item", {{"1 FETCH (BODY[] {4})", {"eins"}}}, std::nullopt},
        {"UID as a prefix", {{"1 FETCH (UID 33 BODY[] {4})", {"eins"}}}, std::nullopt},
        {"only the header section", {{"3 FETCH (UID 3 BODY[HEADER] {4})", {"kopf"}}}, std::nullopt},
        {"flags only, then the message", {{"3 FETCH (UID 3 FLAGS (\\Seen))", {}}, {"3 FETCH (UID 3 BODY[] {4})", {"drei"}}},
         "drei"},
        {"stray answer before its own", {{"1 FETCH (UID 1 BODY[] {4})", {"eins"}}, {"3 FETCH (UID 3 BODY[] {4})", {"drei"}}},
         "drei"},
        {"two different messages for one UID", {{"3 FETCH (UID 3 BODY[] {4})", {"eins"}}, {"3 FETCH (UID 3 BODY[] {4})", {"drei"}}},
         std::nullopt},
        {"NIL body", {{"3 FETCH (UID 3 BODY[] NIL)", {}}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::imap::fetch_literal(reply(c.untagged), "3"), c.want) << c.name;
}

TEST(ImapClientReplies, UidSetsJoinRuns) {
    using engine::imap::uid_set;
    EXPECT_EQ(uid_set({"7"}), "7");
    EXPECT_EQ(uid_set({"1", "2", "3", "5", "7", "8"}), "1:3,5,7:8");
    // The order given is kept, not sorted, and only a step of exactly plus one extends a run: 9 to
    // 8 goes down, 8 to 10 leaves a gap, 10 to 11 joins.
    EXPECT_EQ(uid_set({"9", "8", "10", "11"}), "9,8,10:11");
}

TEST(ImapClientReplies, SearchAndCapabilityReaders) {
    ScriptedImapServer server(Script{
        {"UID SEARCH BEFORE 01-Jan-2024", "* SEARCH 4 17 230\r\n$TAG OK Search completed\r\n"},
        {"CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS move\r\n$TAG OK [CAPABILITY IMAP4rev1 IDLE] done\r\n"},
    });
    Client client(options_for(server.port()));
    EXPECT_EQ(engine::imap::search_uids(client.call("UID SEARCH", {Arg::raw("BEFORE 01-Jan-2024")})),
              (std::vector<std::string>{"4", "17", "230"}));
    // Words are gathered from the untagged response first and then from the code in the tagged OK
    // line. Repeats stay in and the case is left alone, so callers have to allow for both.
    EXPECT_EQ(engine::imap::capability_words(client.call("CAPABILITY")),
              (std::vector<std::string>{"IMAP4rev1", "UIDPLUS", "move", "IMAP4rev1", "IDLE"}));
}

// Several commands in flight: each reply gets its own untagged responses.
TEST(ImapClientPipelining, RepliesMatchedByTag) {
    ScriptedImapServer server(Script{
        {"UID FETCH 1 (BODY.PEEK[])", "* 1 FETCH (UID 1 BODY[] {3}\r\none)\r\n$TAG OK done\r\n"},
        {"UID FETCH 2 (BODY.PEEK[])", "* 2 FETCH (UID 2 BODY[] {3}\r\ntwo)\r\n$TAG OK done\r\n"},
        {"UID MOVE 1 INBOX.Trash", "* 1 EXPUNGE\r\n$TAG OK moved\r\n"},
    });
    Client client(options_for(server.port()));
    const std::string t1 = client.send("UID FETCH", {Arg::raw("1"), Arg::raw("(BODY.PEEK[])")});
    const std::string t2 = client.send("UID FETCH", {Arg::raw("2"), Arg::raw("(BODY.PEEK[])")});
    const std::string t3 = client.send("UID MOVE", {Arg::raw("1"), Arg::astring("INBOX.Trash")});
    EXPECT_EQ(engine::imap::fetch_literal(client.wait(t1), "1"), "one");
    // Waiting out of order works too: the earlier completion is kept.
    auto r3 = client.wait(t3);
    // The one entry is the EXPUNGE. The FETCH response for UID 2 was read on the way to A3 and
    // must stay with A2.
    EXPECT_EQ(r3.untagged.size(), 1u);
    EXPECT_EQ(engine::imap::fetch_literal(client.wait(t2), "2"), "two");
    EXPECT_EQ(server.received(),
              "A1 UID FETCH 1 (BODY.PEEK[])\r\nA2 UID FETCH 2 (BODY.PEEK[])\r\nA3 UID MOVE 1 INBOX.Trash\r\n");
}

// A server may run pipelined FETCHes side by side: a FETCH response goes to the command of its UID.
TEST(ImapClientPipelining, InterleavedFetchResponsesFollowTheirUid) {
    // The first step sends data but no completion, so A1 is still open when the response for UID
    // 12 arrives. Handing everything to the oldest open command would give A1 both messages.
    ScriptedImapServer server(Script{
        {"UID FETCH 11 (BODY.PEEK[])", "* 1 FETCH (UID 11 BODY[] {3}\r\none)\r\n"},
        {"UID FETCH 12 (BODY.PEEK[])",
         "* 2 FETCH (UID 12 BODY[] {3}\r\ntwo)\r\nA1 OK done\r\n* 1 FETCH (FLAGS (\\Seen))\r\nA2 OK done\r\n"},
    });
    Client client(options_for(server.port()));
    const std::string t1 = client.send("UID FETCH", {Arg::raw("11"), Arg::raw("(BODY.PEEK[])")});
    const std::string t2 = client.send("UID FETCH", {Arg::raw("12"), Arg::raw("(BODY.PEEK[])")});
    auto r1 = client.wait(t1);
    auto r2 = client.wait(t2);
    // Neither the message for UID 12 nor the later FLAGS response, which names no UID and follows
    // A1's completion, may be added here.
    EXPECT_EQ(r1.untagged.size(), 1u);
    EXPECT_EQ(engine::imap::fetch_literal(r1, "11"), "one");
    EXPECT_EQ(engine::imap::fetch_literal(r2, "12"), "two");
}

// A server stuck writing a long reply reads nothing; a long command must not wait for it forever.
TEST(ImapClientPipelining, LongCommandWhileServerIsBusyWriting) {
    // About 24 MiB goes each way, meant to be far more than the socket buffers hold, so that
    // neither side can finish writing unless the other one reads.
    std::string flood;
    while (flood.size() < (24u << 20)) flood += "* OK " + std::string(200, 'x') + "\r\n";
    std::string set = "1";
    while (set.size() < (24u << 20)) set += ",1";
    ScriptedImapServer server(Script{
        {"NOOP", flood + "$TAG OK done\r\n"},
        {"UID FETCH 1,1*", "$TAG OK fetched\r\n"},
    });
    Client client(options_for(server.port()));
    const std::string t1 = client.send("NOOP");
    // The answer to NOOP has not been collected yet, so send has to take in incoming data while it
    // writes. What it reads belongs to t1 and must still be there for the wait below.
    const std::string t2 = client.send("UID FETCH", {Arg::raw(set), Arg::raw("(UID)")});
    EXPECT_TRUE(client.wait(t1).ok());
    EXPECT_TRUE(client.wait(t2).ok());
    EXPECT_EQ(server.mismatches(), "");
}

TEST(ImapClientPipelining, AppendWaitsForContinuationAndStopsWhenRefused) {
    // The second step answers as soon as the command line is in, with NO where the client hopes
    // for a continuation. The client must then hold back "efgh", which the server would otherwise
    // read as the start of a new command.
    ScriptedImapServer server(Script{
        {"APPEND INBOX {4}\r\nabcd", "$TAG OK [APPENDUID 1 5] Append completed\r\n"},
        {"APPEND INBOX {4}", "$TAG NO [OVERQUOTA] Quota exceeded\r\n", Then::Continue, true},
        {"NOOP", "$TAG OK\r\n"},
    });
    Client client(options_for(server.port()));
    EXPECT_TRUE(client.call("APPEND", {Arg::astring("INBOX"), Arg::literal("abcd")}).ok());
    auto refused = client.call("APPEND", {Arg::astring("INBOX"), Arg::literal("efgh")});
    EXPECT_EQ(refused.status, "NO");
    EXPECT_EQ(refused.text, "[OVERQUOTA] Quota exceeded");
    EXPECT_TRUE(client.call("NOOP").ok());
    EXPECT_EQ(server.received(), "A1 APPEND INBOX {4}\r\nabcd\r\nA2 APPEND INBOX {4}\r\nA3 NOOP\r\n");
}

TEST(ImapClientFailures, DropInTheMiddleOfALiteralIsAnAbort) {
    // Announces 1000 bytes, delivers only the first few and closes. The partial message must not
    // reach the caller as if it were whole.
    ScriptedImapServer server(Script{{"UID FETCH 5 (BODY.PEEK[])", "* 1 FETCH (UID 5 BODY[] {1000}\r\nFrom: a@b\r\nSubj",
                                Then::Close}});
    Client client(options_for(server.port()));
    try {
        client.call("UID FETCH", {Arg::raw("5"), Arg::raw("(BODY.PEEK[])")});
        FAIL();
    } catch (const ImapAbort& e) {
        EXPECT_EQ(e.kind(), "ImapAbort");
        EXPECT_EQ(std::string(e.what()),
                  "Verbindung zu localhost:" + std::to_string(server.port()) + " unterbrochen: vom Server geschlossen");
    }
    EXPECT_FALSE(client.is_open());
    // The client does not reconnect by itself: once the connection is lost, later commands fail
    // with the same exception type.
    EXPECT_THROW(client.call("NOOP"), ImapAbort);
}

TEST(ImapClientFailures, StalledReplyTimesOut) {
    // The connection stays open but silent, so only the client's own time limit can end the wait.
    // That is reported as a TimeoutError.
    ScriptedImapServer server(Script{{"SELECT INBOX", "", Then::Stall}});
    Client client(options_for(server.port(), std::chrono::milliseconds(300)));
    try {
        client.call("SELECT", {Arg::astring("INBOX")});
        FAIL();
    } catch (const tavolin::TimeoutError& e) {
        EXPECT_EQ(e.kind(), "TimeoutError");
        EXPECT_NE(std::string(e.what()).find("Zeitüberschreitung"), std::string::npos) << e.what();
    }
}

TEST(ImapClientFailures, StalledGreetingTimesOut) {
    ScriptedImapServer server(Script{}, "");
    // The time limit already covers the constructor's wait for the greeting.
    EXPECT_THROW(Client(options_for(server.port(), std::chrono::milliseconds(300))), tavolin::TimeoutError);
}

TEST(ImapClientFailures, NothingListeningIsRefused) {
    // Borrows a port from a server that is destroyed at the end of the inner block, which leaves a
    // port number with nobody listening on it.
    int port;
    { ScriptedImapServer gone(Script{}); port = gone.port(); }
    try {
        Client client(options_for(port));
        FAIL();
    } catch (const tavolin::ConnectionRefusedError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Verbindung zu localhost:" + std::to_string(port) + " fehlgeschlagen: Verbindung abgelehnt");
    }
}

TEST(ImapClientFailures, UnknownHostIsAnOSError) {
    try {
        // The top-level domain .invalid is reserved and never resolves, so the failure comes from
        // the name lookup, before any connection.
        Client client(ConnectOptions{"host.invalid", 993, std::chrono::seconds(5)});
        FAIL();
    } catch (const tavolin::OSError& e) {
        EXPECT_EQ(e.kind(), "OSError");
        EXPECT_NE(std::string(e.what()).find("Verbindung zu host.invalid:993 fehlgeschlagen"), std::string::npos)
            << e.what();
    }
}

// The certificate checks, against a real server.
TEST(ImapClientTls, CertificateProblemsAreRefused) {
    using Cert = tavolin_test::DovecotOptions::Cert;
    const std::vector<std::pair<Cert, std::string>> cases = {
        {Cert::Untrusted, "der Aussteller des Zertifikats ist unbekannt oder nicht vertrauenswürdig (unable to get "
                          "local issuer certificate)"},
        {Cert::WrongHost, "das Zertifikat gilt nicht für den Servernamen localhost (hostname mismatch)"},
        {Cert::Expired, "das Zertifikat ist abgelaufen (certificate has expired)"},
        {Cert::SelfSigned, "das Zertifikat ist selbst signiert (self-signed certificate)"},
    };
    for (const auto& [cert, reason] : cases) {
        SCOPED_TRACE(reason);
        // The certificate is fixed when the server starts, so each kind needs its own instance.
        tavolin_test::DovecotOptions o;
        o.cert = cert;
        tavolin_test::Dovecot server(o);
        // The exception has to come from the constructor, so a rejected certificate stops the
        // client before a login could send a password.
        try {
            Client client(options_for(server.port()));
            FAIL() << "certificate accepted";
        } catch (const tavolin::SSLCertVerificationError& e) {
            EXPECT_EQ(e.kind(), "SSLCertVerificationError");
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

TEST(ImapClientTls, RealServerLoginAndRejectedLogin) {
    tavolin_test::Dovecot server;
    // The password mixes a quote, a backslash, a space and a non-ASCII letter, so a real server's
    // parser confirms the argument encoding that the wire tests compare byte by byte.
    server.add_user("anna", "r\"icht\\ig ü");
    {
        Client client(options_for(server.port()));
        client.login("anna", "r\"icht\\ig ü");
        auto r = client.call("LIST", {Arg::quoted(""), Arg::raw("*")});
        EXPECT_EQ(engine::imap::list_names(r), std::vector<std::string>{"INBOX"});
        client.logout();
        EXPECT_FALSE(client.is_open());
    }
    // Connects again to the same server and user, so the password is the only thing that differs
    // from the successful login above.
    Client client(options_for(server.port()));
    try {
        client.login("anna", "falsch");
        FAIL();
    } catch (const ImapError& e) {
        EXPECT_NE(std::string(e.what()).find("AUTHENTICATIONFAILED"), std::string::npos) << e.what();
    }
}
