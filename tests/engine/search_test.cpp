// Archive search over a real index file: filters, their SQL semantics, limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "common/error.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "tests/support/portable.hpp"

namespace fs = std::filesystem;
using engine::IndexDb;
using engine::SearchQuery;
using engine::SqlValue;

namespace {

// One mail as fill() stores it. An unset optional becomes SQL NULL while a set but empty string is
// stored as '', and the filters must cope with both: c has NULL addresses, b an empty recipient.
// The body goes to the full-text table alone.
struct Row {
    std::string name;  // file name, also the key the cases name
    std::string contact;
    std::string subject;
    std::optional<std::string> sender;
    std::optional<std::string> recipient;
    std::optional<std::string> date;
    int attachments;
    std::string body;
};

// The rows differ just where the cases need it: a and b share a date, c has neither addresses nor
// date, d's "Maller" is one letter away from "Müller", and e alone has "Müller" in a full-text
// column, since the contact is not indexed there.
const std::vector<Row> kRows = {
    {"a", "Müller GmbH", "Angebot 12/2023", "anna@firma.de", "bob@example.com", "2024-01-05", 1, "Die Lieferung kommt morgen."},
    {"b", "Schmidt-Weber", "Re: Rechnung März", "buchhaltung@example.com", "", "2024-01-05", 0, "Zahlung erhalten"},
    {"c", "MÜLLER AG", "Termin", std::nullopt, std::nullopt, std::nullopt, 0, "Treffen am Montag"},
    {"d", "Maller", "Reise_Plan", "reise@firma.de", "team@example.com", "2023-12-31", 1, "Koffer packen"},
    {"e", "Müller-Weber", "Hallo", "w@example.com", "x@example.com", "2024-02-10", 0, "Viele Grüße von Müller"},
};

class SearchTest : public ::testing::Test {
protected:
    fs::path root, profile;

    // Creates the folder but no index, so a test that never calls fill() starts without a database
    // file.
    void SetUp() override {
        root = tavolin_test::make_unique_dir("tavolin-search-");
        profile = root / "Profil";
        fs::create_directories(profile);
    }
    void TearDown() override { fs::remove_all(root); }

    // `fts_rowid_offset`: full-text rowids away from the mails ids, as earlier versions left them.
    void fill(const std::vector<Row>& rows, long long fts_rowid_offset = 0) {
        auto db = engine::_init_index_db(profile);
        for (const auto& r : rows) {
            db->execute(
                "INSERT INTO mails (path, contact, subject, sender, recipient, mail_date, has_attachments, archived_at, sha256) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, '2024-01-01T00:00:00', ?)",
                {r.name, r.contact, r.subject, r.sender ? SqlValue(*r.sender) : SqlValue(nullptr),
                 r.recipient ? SqlValue(*r.recipient) : SqlValue(nullptr), r.date ? SqlValue(*r.date) : SqlValue(nullptr),
                 static_cast<long long>(r.attachments), "hash-" + r.name});
            // last_insert_rowid() is the id of the mails row inserted just before, so the two
            // inserts must stay in this order. Offset 0 gives both rows the same id; offset 100
            // gives the first mail's text rowid 101.
            db->execute("INSERT INTO mails_fts (rowid, path, subject, body) VALUES (last_insert_rowid() + ?, ?, ?, ?)",
                        {fts_rowid_offset, r.name, r.subject, r.body});
        }
        // The search gets only the profile path and reads the file by itself, so rows left
        // uncommitted would not be visible to it.
        db->commit();
    }
    // The set drops the order, so this serves the tests that ask which rows are found; tests of
    // the order read the result rows directly.
    std::set<std::string> paths(const SearchQuery& q) {
        std::set<std::string> out;
        for (const auto& r : engine::search_archive(profile, q).rows) out.insert(r.path);
        return out;
    }
};

engine::Date ymd(int y, unsigned m, unsigned d) {
    return engine::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

TEST_F(SearchTest, FiltersFindExactlyTheExpectedRows) {
    fill(kRows);
    struct Case {
        const char* what;
        SearchQuery q;
        std::set<std::string> expected;
    };
    // Each helper sets one field and leaves the others at their defaults, so a case exercises a
    // single filter.
    auto contact = [](const char* t) { SearchQuery q; q.contact = t; return q; };
    auto email = [](const char* t) { SearchQuery q; q.email = t; return q; };
    auto subject = [](const char* t) { SearchQuery q; q.subject = t; return q; };
    auto full = [](const char* t) { SearchQuery q; q.fulltext = t; return q; };
    // Equal bounds still find the mails of that day, so both ends of the range are inclusive.
    SearchQuery range_same_day; range_same_day.date_from = ymd(2024, 1, 5); range_same_day.date_to = ymd(2024, 1, 5);
    // The bound lies before every stored date, so the only row it can remove is c, whose date is
    // NULL.
    SearchQuery from_only; from_only.date_from = ymd(2000, 1, 1);
    SearchQuery att; att.only_with_attachments = true;
    // "!?" contains no word. The answer must be empty and not fall back to the attachment filter,
    // which alone finds a and d.
    SearchQuery att_full = full("!?"); att_full.only_with_attachments = true;
    SearchQuery combined = contact("Weber"); combined.email = "example";

    // SQLite's LIKE folds only ASCII letters: "müller" finds "Müller" because M matches m and ü is
    // identical, but not "MÜLLER", whose Ü differs. For "-firma" row c matters: both its addresses
    // are NULL, and a bare NOT over a NULL comparison yields NULL, which would drop the row
    // instead of keeping it. The NEAR case would find c by "Termin" if OR worked as an operator;
    // taken as words, all of them must occur.
    const std::vector<Case> cases = {
        {"word and excluded word", contact("Müller -GmbH"), {"e"}},
        {"ASCII letters fold case", contact("SCHMIDT"), {"b"}},
        {"umlauts keep their case", contact("MÜLLER"), {"c"}},
        {"small umlaut does not find capital", contact("müller"), {"a", "e"}},
        {"_ matches one character", contact("M_ller"), {"a", "c", "d", "e"}},
        {"lone - finds hyphens", contact("-"), {"b", "e"}},
        {"words are ANDed", contact("weber schmidt"), {"b"}},
        {"e-mail word in sender or recipient", email("firma"), {"a", "d"}},
        {"excluded e-mail word keeps rows without addresses", email("-firma"), {"b", "c", "e"}},
        {"subject is one substring, blank included", subject("Re: Rech"), {"b"}},
        {"subject blank is not a word split", subject("Angebot 2023"), {}},
        {"% typed by the user is a wildcard", subject("Ange%2023"), {"a"}},
        {"same-day range, undated rows left out", range_same_day, {"a", "b"}},
        {"one bound drops undated rows", from_only, {"a", "b", "d", "e"}},
        {"attachment flag", att, {"a", "d"}},
        {"full text folds case and diacritics", full("muller"), {"e"}},
        {"full text is not a prefix search", full("Liefer"), {}},
        {"full text words may sit in subject and body", full("rechnung zahlung"), {"b"}},
        {"underscore splits stored tokens", full("Plan"), {"d"}},
        {"punctuation only gives nothing", att_full, {}},
        {"FTS syntax is taken as words", full("Termin OR NEAR(\"x\""), {}},
        {"filters combine", combined, {"b", "e"}},
        {"no filter returns all", SearchQuery{}, {"a", "b", "c", "d", "e"}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths(c.q), c.expected) << c.what;
}

TEST_F(SearchTest, RowsComeNewestFirstWithUndatedLastAndAllFields) {
    fill(kRows);
    const auto res = engine::search_archive(profile, SearchQuery{});
    ASSERT_EQ(res.rows.size(), 5u);
    EXPECT_FALSE(res.truncated);
    EXPECT_EQ(res.rows[0].path, "e");
    // a and b share 2024-01-05, so their order at positions 1 and 2 is left open and only the
    // unambiguous positions are checked.
    EXPECT_EQ(res.rows[3].path, "d");
    EXPECT_EQ(res.rows[4].path, "c");
    const auto& c = res.rows[4];
    EXPECT_EQ(c.contact, "MÜLLER AG");
    // NULL must come back as an unset optional, not as an empty string.
    EXPECT_FALSE(c.sender.has_value());
    EXPECT_FALSE(c.recipient.has_value());
    EXPECT_FALSE(c.mail_date.has_value());
    EXPECT_EQ(c.sha256, "hash-c");
    EXPECT_EQ(res.rows[3].has_attachments, 1);
    EXPECT_EQ(res.rows[3].mail_date, "2023-12-31");
}

TEST_F(SearchTest, WithoutDatabaseAnswersEmptyAndCreatesNothing) {
    SearchQuery q;
    q.fulltext = "x";
    const auto res = engine::search_archive(profile, q);
    EXPECT_TRUE(res.rows.empty());
    EXPECT_FALSE(res.truncated);
    // SQLite can create a missing file on opening, so a search that opened it that way would leave
    // an empty index behind.
    EXPECT_FALSE(fs::exists(engine::_index_db_path(profile)));
}

TEST_F(SearchTest, DatabaseWithoutTablesFails) {
    // Leaves a database file without tables. Unlike a missing file, which counts as an empty
    // archive, this has to surface as an error.
    IndexDb(engine::_index_db_path(profile), true).close();
    EXPECT_THROW(engine::search_archive(profile, SearchQuery{}), tavolin::OperationalError);
}

TEST_F(SearchTest, LimitOf1000DetectsTruncation) {
    std::vector<Row> rows;
    // 1000 rows match "Treffer" and one does not, so the same data gives exactly the limit with
    // the filter and one more than the limit without it. Only the second may report truncation.
    for (int i = 0; i < 1001; ++i) rows.push_back({"m" + std::to_string(i), i < 1000 ? "Treffer" : "Rest", "s", "", "", "2024-01-01", 0, "b"});
    fill(rows);
    SearchQuery q;
    q.contact = "Treffer";
    auto res = engine::search_archive(profile, q);
    EXPECT_EQ(res.rows.size(), 1000u);
    EXPECT_FALSE(res.truncated);
    res = engine::search_archive(profile, SearchQuery{});
    EXPECT_EQ(res.rows.size(), 1000u);
    EXPECT_TRUE(res.truncated);
}

TEST_F(SearchTest, FullTextMatchingMoreMailsThanSqliteTakesParametersStillAnswers) {
    {
        auto db = engine::_init_index_db(profile);
        // 33000 hits exceed SQLite's default limit of 32766 bound parameters per statement, so
        // passing each matching id as its own parameter would fail.
        for (int i = 0; i < 33000; ++i) {
            const std::string p = "p" + std::to_string(i);
            // The newest mail is inserted last. If the hits were cut to 1000 in insertion order
            // before sorting, p32999 would be missing from the top of the result.
            db->execute("INSERT INTO mails (path, contact, subject, archived_at, mail_date) VALUES (?, 'K', 'Gruß', 'x', ?)",
                        {p, i == 32999 ? SqlValue("2030-01-01") : SqlValue("2020-01-01")});
            db->execute("INSERT INTO mails_fts (path, subject, body) VALUES (?, 'Gruß', 'Angebot')", {p});
        }
        db->commit();
    }
    SearchQuery q;
    q.fulltext = "angebot";
    q.contact = "K";
    const auto res = engine::search_archive(profile, q);
    EXPECT_EQ(res.rows.size(), 1000u);
    EXPECT_TRUE(res.truncated);
    EXPECT_EQ(res.rows[0].path, "p32999");
}

// A word in most mails is answered along the date index: still newest first, undated last.
TEST_F(SearchTest, CommonFullTextWordKeepsNewestFirstAndUndatedLast) {
    {
        auto db = engine::_init_index_db(profile);
        for (int i = 0; i < 12000; ++i) {
            const bool rare = i % 100 == 0;
            // The rare contact falls on every hundredth row, 120 of 12000, and both special dates
            // sit on such rows: p0 is undated, p100 the newest. The other days run from 10 to 28,
            // always two digits, so comparing them as text matches the date order.
            const SqlValue date = i == 0 ? SqlValue(nullptr)
                                  : i == 100 ? SqlValue("2030-01-01")
                                             : SqlValue("2021-01-" + std::to_string(10 + i % 19));
            db->execute("INSERT INTO mails (path, contact, subject, archived_at, mail_date) VALUES (?, ?, 'S', 'x', ?)",
                        {"p" + std::to_string(i), std::string(rare ? "Selten" : "K"), date});
            db->execute("INSERT INTO mails_fts (rowid, path, subject, body) VALUES (last_insert_rowid(), ?, 'S', 'Angebot')",
                        {"p" + std::to_string(i)});
        }
        db->commit();
    }
    SearchQuery q;
    q.fulltext = "angebot";
    q.contact = "Selten";
    const auto res = engine::search_archive(profile, q);
    ASSERT_EQ(res.rows.size(), 120u);
    EXPECT_FALSE(res.truncated);
    EXPECT_EQ(res.rows.front().path, "p100");
    EXPECT_EQ(res.rows.back().path, "p0");
    // Stops before the last row, whose date is unset and must not be dereferenced: with 120 rows,
    // i runs from 1 to 118.
    for (std::size_t i = 1; i + 1 < res.rows.size(); ++i) EXPECT_GE(*res.rows[i - 1].mail_date, *res.rows[i].mail_date);
}

// An index whose full-text rows no writer has tied to the mails ids yet is still searched
// right (by path); the search itself changes nothing.
TEST_F(SearchTest, FullTextOfAnIndexNotYetTiedMatchesByPath) {
    // The mails have ids 1 to 5 and their texts rowids 101 to 105, so a join on the ids would find
    // nothing.
    fill(kRows, 100);
    for (const auto& [word, expected] : std::vector<std::pair<std::string, std::set<std::string>>>{
             {"koffer", {"d"}}, {"muller", {"e"}}, {"zahlung", {"b"}}, {"Lieferung morgen", {"a"}}}) {
        SearchQuery q;
        q.fulltext = word;
        EXPECT_EQ(paths(q), expected) << word;
    }
    IndexDb db(engine::_index_db_path(profile), false);
    // Still 1 + 100: the searches above have not renumbered the full-text rows.
    EXPECT_EQ(std::get<long long>(db.query("SELECT MIN(rowid) FROM mails_fts")[0][0]), 101);
}

TEST(FtsMatchExpr, WordsAreQuotedAndJoined) {
    // Quoting turns OR and NEAR into plain words, and characters such as * and parentheses fall
    // away as separators. An underscore stays inside its word here. Input without any word gives
    // an empty expression.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  ?! -- ", ""},
        {"Müller", "\"Müller\""},
        {"Müller, GmbH!", "\"Müller\" AND \"GmbH\""},
        {"re_plan 2024", "\"re_plan\" AND \"2024\""},
        {"\"OR\" NEAR(x) a*", "\"OR\" AND \"NEAR\" AND \"x\" AND \"a\""},
        {"½ Ⅻ ١٢", "\"½\" AND \"Ⅻ\" AND \"١٢\""},
        {"日本語のテキスト", "\"日本語のテキスト\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(engine::_fts_match_expr(in), out) << in;
}

TEST(MultiWordClauses, PlainAndExcludedTerms) {
    // The no-break space separates words like a blank. "-b" becomes an excluded term, while the
    // lone "-" is searched for literally. Each term adds one parameter per column in the order of
    // the clauses, because the placeholders are positional: 3 terms times 2 columns make 6.
    auto [clauses, params] = engine::_multi_word_clauses(" a\u00a0-b  - ", {"x", "y"});
    EXPECT_EQ(clauses, (std::vector<std::string>{"(x LIKE ? OR y LIKE ?)", "NOT (x LIKE ? OR y LIKE ?)", "(x LIKE ? OR y LIKE ?)"}));
    EXPECT_EQ(params, (std::vector<std::string>{"%a%", "%a%", "%b%", "%b%", "%-%", "%-%"}));
}

}  // namespace
