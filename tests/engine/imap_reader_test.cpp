// The bounds of the response reader: literals, lines and list nesting from a hostile server.
#include "engine/imap_reader.hpp"

#include <gtest/gtest.h>

#include "engine/imap_client.hpp"
#include "tests/support/scripted_imap_server.hpp"

using namespace engine::imap;
using tavolin_test::ScriptedImapServer;
using tavolin_test::ScriptStep;
using Then = ScriptStep::Then;
using Script = std::vector<ScriptStep>;

namespace {

ConnectOptions options_for(int port) { return ConnectOptions{"localhost", port, std::chrono::seconds(10)}; }

std::string nested_lists(std::size_t depth) { return std::string(depth, '(') + "x" + std::string(depth, ')'); }

// A reader over a buffer handed out in pieces of `piece` bytes.
struct BufferReader {
    std::string data;
    std::size_t piece;
    std::size_t at = 0;
    std::size_t reads = 0;
    ResponseReader reader{[this] {
        if (at >= data.size()) throw std::runtime_error("Ende der Daten");
        const std::size_t n = std::min(piece, data.size() - at);
        reader.append(data.data() + at, n);
        at += n;
        ++reads;
    }};
    BufferReader(std::string d, std::size_t p) : data(std::move(d)), piece(p) {}
};

std::string refusal(BufferReader& b, std::size_t max_literal = MAX_LITERAL_BYTES) {
    try {
        b.reader.read_response(max_literal);
    } catch (const ImapResponseRefused& e) {
        return e.what();
    }
    return "angenommen";
}

}  // namespace

// A hostile server refused: the client gives up the connection with a German reason at once,
// as when the server drops it, so the run ends the way it ends on a broken connection.
TEST(ImapReaderBounds, HostileAnswersEndTheConnection) {
    struct Case {
        const char* what;
        std::string greeting;
        std::string reply;  // to NOOP
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a literal over 1 GiB, announced and never sent", "* OK ready\r\n",
         "* 1 FETCH (UID 1 BODY[] {1073741825}\r\n",
         "Server kündigt ein Literal von 1073741825 Bytes an; mehr als 1 GiB je Antwort werden nicht angenommen"},
        {"a literal of 13 digits", "* OK ready\r\n", "* 1 FETCH (BODY[] {9999999999999}\r\n",
         "Server kündigt ein Literal von 9999999999999 Bytes an; mehr als 1 GiB je Antwort werden nicht angenommen"},
        {"a literal in the greeting", "* OK {100000}\r\n", "",
         "Server kündigt ein Literal von 100000 Bytes an; mehr als 64 KiB je Antwort werden nicht angenommen"},
        {"100,000 open lists", "* OK ready\r\n", "* LIST " + std::string(100000, '(') + "\r\n$TAG OK done\r\n",
         "Antwort des Servers ist tiefer als 64 Ebenen verschachtelt und wird nicht angenommen"},
        {"a line without end", "* OK ready\r\n", "* OK " + std::string(MAX_LINE_BYTES + 10, 'x'),
         "Server sendet mehr als 64 MiB Text ohne Zeilenende; die Antwort wird nicht angenommen"},
    };
    for (const auto& c : cases) {
        ScriptedImapServer server(c.reply.empty() ? Script{} : Script{{"NOOP", c.reply, Then::Stall}}, c.greeting);
        const std::string where = "Verbindung zu localhost:" + std::to_string(server.port()) + " unterbrochen: ";
        try {
            Client client(options_for(server.port()));
            try {
                client.call("NOOP");
                ADD_FAILURE() << c.what;
            } catch (const ImapAbort& e) {
                EXPECT_EQ(e.what(), where + c.reason) << c.what;
                EXPECT_FALSE(client.is_open()) << c.what;
                EXPECT_THROW(client.call("NOOP"), ImapAbort) << c.what;
            }
        } catch (const ImapAbort& e) {  // the greeting
            EXPECT_TRUE(c.reply.empty()) << c.what;
            EXPECT_EQ(e.what(), where + c.reason) << c.what;
        }
    }
}

TEST(ImapReaderBounds, LimitsHoldExactly) {
    // 64 levels are read, 65 are not
    BufferReader ok("* LIST " + nested_lists(64) + " \".\" INBOX\r\n", 7);
    const RawResponse r = ok.reader.read_response();
    const auto toks = tokenize(Untagged{r.text.substr(2), r.literals});
    ASSERT_EQ(toks.size(), 4u);
    const Token* t = &toks[1];
    std::size_t depth = 1;
    while (!t->children.empty()) t = &t->children.front(), ++depth;
    EXPECT_EQ(depth, 65u);  // 64 lists and the atom
    BufferReader deep("* LIST " + nested_lists(65) + "\r\n", 7);
    EXPECT_EQ(refusal(deep), "Antwort des Servers ist tiefer als 64 Ebenen verschachtelt und wird nicht angenommen");
    // parentheses inside quoted strings and literals do not nest
    BufferReader quoted("* LIST () \".\" \"" + std::string(1000, '(') + "\" {3}\r\n(((\r\n", 5);
    EXPECT_EQ(quoted.reader.read_response().literals, std::vector<std::string>{"((("});
    // the literal bound counts every literal of one response
    BufferReader two("* 1 FETCH (A {6}\r\nabcdef B {4}\r\nwxyz)\r\n", 3);
    EXPECT_EQ(two.reader.read_response(10).literals, (std::vector<std::string>{"abcdef", "wxyz"}));
    BufferReader over("* 1 FETCH (A {6}\r\nabcdef B {5}\r\nvwxyz)\r\n", 3);
    EXPECT_EQ(refusal(over, 10),
              "Server kündigt ein Literal von 5 Bytes an; mehr als 10 Bytes je Antwort werden nicht angenommen");
    // the tokenizer refuses deep nesting on its own as well
    EXPECT_THROW(tokenize(Untagged{"LIST " + std::string(100000, '('), {}}), ImapResponseRefused);
}

TEST(ImapReaderBounds, LongLineFedInSmallPiecesIsSearchedOnce) {
    // 16 MiB in 4 KiB reads: searching the whole buffer again after every read took minutes
    const std::string text = "* SEARCH" + std::string(16u << 20, '7');
    BufferReader b(text + "\r\nA1 OK done\r\n", 4096);
    const RawResponse r = b.reader.read_response();
    EXPECT_TRUE(r.text == text);
    EXPECT_EQ(b.reader.read_response().text, "A1 OK done");
    EXPECT_GE(b.reads, (16u << 20) / 4096);
}

TEST(ImapReaderBounds, BufferSeamReadsWhatTheClientReads) {
    const auto responses = read_all_responses(
        "* OK ready\r\n* 3 FETCH (UID 7 BODY[] {5}\r\nHallo)\r\n* LIST (\\HasNoChildren) \".\" {5}\r\nINBOX\r\n"
        "A1 OK done\r\n* unvollst\xC3\xA4ndig");
    ASSERT_EQ(responses.size(), 4u);
    EXPECT_EQ(responses[1].text, "* 3 FETCH (UID 7 BODY[] {5})");
    EXPECT_EQ(responses[1].literals, std::vector<std::string>{"Hallo"});
    EXPECT_EQ(responses[3].text, "A1 OK done");
}
