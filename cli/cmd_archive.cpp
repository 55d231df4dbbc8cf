// Archive commands: refresh the index, search it, check one file's integrity.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/cli.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "engine/message.hpp"

namespace {

using nlohmann::ordered_json;

const char* REBUILD_SYNOPSIS = "rebuild-index <Profil-Ordner> [--json]";
// Serves both the usage message and the registration at the end, so a new option must be added
// here as well as in the parsing.
const char* SEARCH_SYNOPSIS =
    "search <Profil-Ordner> [--contact T] [--email T] [--subject T] [--from JJJJ-MM-TT] [--to JJJJ-MM-TT] "
    "[--attachments] [--fulltext T [--in-attachments]] [--json]";
const char* VERIFY_SYNOPSIS = "verify <Profil-Ordner> <eml> [--json]";

// The engine prints its activity lines on standard output; while a command runs, they go to
// standard error so that standard output holds only the command's answer (and stays valid JSON).
class ActivityLinesToStderr {
public:
    // Flushes both output layers first: text still buffered from before would otherwise be written
    // after the switch and land on standard error.
    ActivityLinesToStderr() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        // If dup failed there would be no way back, so standard output is left as it is and the
        // destructor restores nothing.
        if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~ActivityLinesToStderr() {
        // Flushes while the descriptor still points to standard error; later, buffered activity
        // lines would come out in the middle of the answer.
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    // A copy would hold the same saved descriptor, and the second destructor would restore from
    // and close a number that is no longer its own.
    ActivityLinesToStderr(const ActivityLinesToStderr&) = delete;
    ActivityLinesToStderr& operator=(const ActivityLinesToStderr&) = delete;

private:
    int saved_ = -1;
};

// Takes its arguments by value because take_flag removes what it finds. What remains must be
// exactly the profile folder.
int cmd_rebuild_index(std::vector<std::string> args) {
    try {
        const bool json = cli::take_flag(args, "--json");
        if (args.size() != 1 || cli::has_stray_option(args)) return cli::usage(REBUILD_SYNOPSIS);
        engine::RebuildCounts counts;
        {
            // The inner block ends the redirection before the answer is printed; counts is
            // declared outside so that it outlives the block. The progress callbacks write to
            // standard error themselves.
            ActivityLinesToStderr redirect;  // warnings about unreadable attachments
            counts = engine::rebuild_index(
                tavolin::u8path(args[0]),
                [](long long processed) { std::cerr << processed << " Mail(s) eingelesen …" << std::endl; },
                [](long long mails) { std::cerr << "Anhänge von " << mails << " Mail(s) gelesen …" << std::endl; });
        }
        if (json) {
            cli::print_json(ordered_json{{"scanned", counts.scanned},
                                         {"processed", counts.processed},
                                         {"removed", counts.removed}});
        } else {
            std::cout << "Index aktualisiert: " << counts.scanned << " Datei(en) gefunden, " << counts.processed
                      << " neu eingelesen, " << counts.removed << " veraltete Einträge entfernt." << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

// Separates three cases: no option gives nullopt, a valid date gives its value, and anything else
// throws, which the calling command turns into an error message and exit code 1.
std::optional<engine::Date> date_option(std::vector<std::string>& args, const std::string& name) {
    const auto text = cli::take_option(args, name);
    if (!text) return std::nullopt;
    const auto d = tavolin::clock::parse_iso_date(*text);
    if (!d)
        throw tavolin::ValueError("Ungültiges Datum für " + name + ": '" + *text +
                                  "' (erwartet JJJJ-MM-TT, z. B. 2024-01-31).");
    return d;
}

// Writes an explicit null for a missing value, so each JSON row has the same keys whether or not
// the mail had that field.
ordered_json optional_json(const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Puts the separator before every name but the first: "a.pdf" and "b.pdf" give "a.pdf, b.pdf", and
// no names give an empty string.
std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

int cmd_search(std::vector<std::string> args) {
    try {
        const bool json = cli::take_flag(args, "--json");
        engine::SearchQuery q;
        // All flags and options are pulled out before the count is checked. "search P --contact
        // Koch" leaves only P; an option not taken out here would make the command end with its
        // usage text.
        q.only_with_attachments = cli::take_flag(args, "--attachments");
        // An option that was not given and one given as empty text look the same from here on.
        q.contact = cli::take_option(args, "--contact").value_or("");
        q.email = cli::take_option(args, "--email").value_or("");
        q.subject = cli::take_option(args, "--subject").value_or("");
        q.fulltext = cli::take_option(args, "--fulltext").value_or("");
        q.attachment_text = cli::take_flag(args, "--in-attachments");
        q.date_from = date_option(args, "--from");
        q.date_to = date_option(args, "--to");
        if (args.size() != 1 || cli::has_stray_option(args)) return cli::usage(SEARCH_SYNOPSIS);

        const auto result = engine::search_archive(tavolin::u8path(args[0]), q);
        if (json) {
            ordered_json rows = ordered_json::array();
            for (const auto& r : result.rows)
                rows.push_back(ordered_json{{"path", r.path},
                                            {"contact", r.contact},
                                            {"subject", r.subject},
                                            {"sender", optional_json(r.sender)},
                                            {"recipient", optional_json(r.recipient)},
                                            {"mail_date", optional_json(r.mail_date)},
                                            {"has_attachments", r.has_attachments},
                                            {"sha256", optional_json(r.sha256)}});
            // The key appears only when attachment text was searched. Rows were appended in the
            // order of result.rows, so the same index i means the same mail in both.
            if (q.attachment_text)
                for (std::size_t i = 0; i < result.rows.size(); ++i) rows[i]["attachment_hits"] = result.rows[i].attachment_hits;
            cli::print_json(ordered_json{{"rows", rows}, {"truncated", result.truncated}});
        } else {
            // terminal_text lets line feeds through, so contact, subject and attachment names pass
            // one_line first to keep each result on its own lines. The ten dashes for a missing
            // date are as wide as a date like 2024-01-31, which keeps the columns aligned.
            for (const auto& r : result.rows)
                std::cout << cli::terminal_text(r.mail_date.value_or("----------")) << "  "
                          << cli::terminal_text(engine::one_line(r.contact)) << "  "
                          << cli::terminal_text(engine::one_line(r.subject)) << (r.has_attachments ? "  [Anhang]" : "")
                          << "\n    " << cli::terminal_text(r.path) << "\n"
                          << (r.attachment_hits.empty() ? ""
                                                        : "    Treffer in: " +
                                                              cli::terminal_text(engine::one_line(join_names(r.attachment_hits))) +
                                                              "\n");
            std::cout << result.rows.size() << " Treffer";
            if (result.truncated)
                std::cout << " (es gibt mehr als " << engine::MAX_SEARCH_RESULTS
                          << "; bitte die Suche eingrenzen)";
            std::cout << "." << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

// The hash the index holds for this path text; nothing when there is no index or no row.
std::optional<std::string> index_hash(const engine::fs::path& profile_dir, const engine::fs::path& eml) {
    const auto db_path = engine::_index_db_path(profile_dir);
    std::error_code ec;
    // An error during the check counts as no index, because the error code overload returns false
    // instead of throwing.
    if (!engine::fs::exists(db_path, ec)) return std::nullopt;
    engine::IndexDb db(db_path, false);
    // The path is bound as a parameter, so quotes in a file name stay plain data. The comparison
    // is on exact text, which is why the caller passes an absolute path.
    const auto rows = db.query("SELECT sha256 FROM mails WHERE path = ?", {engine::path_text(eml)});
    if (rows.empty()) return std::nullopt;
    // A row whose hash is NULL holds no string and ends as nullopt, the same as a mail without a
    // row.
    if (auto* s = std::get_if<std::string>(&rows[0][0])) return *s;
    return std::nullopt;
}

// A comparison has three states: c alone asks whether there was a value to compare with, *c
// whether it matched. A mismatch is therefore false in the JSON, and null means nothing was
// compared.
ordered_json comparison_json(const engine::Comparison& c) { return c ? ordered_json(*c) : ordered_json(nullptr); }

const char* comparison_word(const engine::Comparison& c) {
    if (!c) return "kein Wert";
    return *c ? "unveraendert" : "ABWEICHEND";
}


// A mismatch is a result, not a failure: the command still returns 0, so a script has to read the
// output. Exit code 1 stands for wrong usage or an exception.
int cmd_verify(std::vector<std::string> args) {
    try {
        const bool json = cli::take_flag(args, "--json");
        if (args.size() != 2 || cli::has_stray_option(args)) return cli::usage(VERIFY_SYNOPSIS);
        const auto profile_dir = tavolin::u8path(args[0]);
        // The records hold the full path text, so a relative argument is made absolute first.
        const auto eml = engine::fs::absolute(tavolin::u8path(args[1]));
        engine::CheckResult result;
        {
            ActivityLinesToStderr redirect;
            // The index hash is looked up inside the redirected block too, so anything printed
            // while the database is read stays out of the answer.
            result = engine::check_integrity(profile_dir, eml, index_hash(profile_dir, eml));
        }
        if (json) {
            cli::print_json(ordered_json{{"index", comparison_json(result.index)}, {"log", comparison_json(result.log)}});
        } else {
            std::cout << "Index: " << comparison_word(result.index) << "\nLog: " << comparison_word(result.log)
                      << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

// These namespace-scope objects register the commands as a side effect of their construction,
// during static initialization. The synopsis pointers are constants and already set by then. Each
// lambda copies the argument list, because the command functions change theirs.
const cli::Registrar rebuild_registrar({"rebuild-index", REBUILD_SYNOPSIS,
                                        "Bringt den Suchindex eines Profils auf den Stand des Archivordners.",
                                        [](const std::vector<std::string>& a) { return cmd_rebuild_index(a); }});
const cli::Registrar search_registrar({"search", SEARCH_SYNOPSIS,
                                       "Durchsucht das Archiv eines Profils (neueste zuerst, höchstens 1000 Treffer).",
                                       [](const std::vector<std::string>& a) { return cmd_search(a); }});
const cli::Registrar verify_registrar({"verify", VERIFY_SYNOPSIS,
                                       "Prüft eine archivierte Mail gegen den Index-Hash und das Integritätsprotokoll.",
                                       [](const std::vector<std::string>& a) { return cmd_verify(a); }});

}  // namespace
