// Index refresh and search figures on a synthetic archive (or on a given archive folder).
//
//   index_search_bench [--sizes 10000,50000] [--keep DIR]
//   index_search_bench --archive ARCHIVE_DIR
//
// Prints: refresh cold and unchanged (ms per 1000 mails), search by field and by full text
// (median ms), peak RSS.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "engine/engine.hpp"
#include "engine/index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kFirst[] = {"Anna", "Bernd", "Claudia", "Dieter", "Elke", "Frank", "Gisela", "Hans", "Ines", "Jürgen",
                        "Karin", "Lothar", "Monika", "Norbert", "Petra", "Rüdiger", "Sabine", "Thomas", "Ursula", "Werner"};
const char* kLast[] = {"Müller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Wagner", "Becker", "Schulz", "Hoffmann",
                       "Schäfer", "Koch", "Bauer", "Richter", "Klein", "Wolf", "Schröder", "Neumann", "Schwarz", "Zimmermann"};
const char* kWords[] = {"Angebot", "Rechnung", "Lieferung", "Termin", "Besprechung", "Bestellung", "Vertrag", "Anfrage",
                        "Rückfrage", "Zahlung", "Mahnung", "Protokoll", "Projekt", "Entwurf", "Freigabe", "Urlaub",
                        "Reparatur", "Wartung", "Steuer", "Quartal", "Übersicht", "Kalkulation", "Muster", "Ersatzteil",
                        "Garantie", "Reklamation", "Gutschrift", "Abrechnung", "Nachtrag", "Planung", "Schulung", "Prüfung"};
const char* kFill[] = {"bitte", "danke", "für", "die", "schnelle", "Rückmeldung", "wir", "haben", "den", "Vorgang",
                       "geprüft", "und", "melden", "uns", "nächste", "Woche", "mit", "freundlichen", "Grüßen", "im",
                       "Anhang", "finden", "Sie", "aktuelle", "Fassung", "gerne", "telefonisch", "erreichbar"};

// Taking the array by reference lets the compiler deduce N. The distribution includes both ends,
// hence N - 1 as the upper one.
template <class T, std::size_t N>
const char* pick(std::mt19937& rng, T (&arr)[N]) {
    return arr[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// Hands back the contact and the date used in the headers, so that the caller can name the folder
// and the file to match the mail.
std::string make_mail(std::mt19937& rng, int i, std::string& contact_out, std::string& date_out) {
    const std::string first = pick(rng, kFirst), last = pick(rng, kLast);
    contact_out = first + " " + last;
    const int year = 2010 + static_cast<int>(rng() % 15);
    // Days stop at 28, so every year and month drawn gives a date that exists, February included.
    const unsigned month = 1 + rng() % 12, day = 1 + rng() % 28;
    // Room for the ten characters of a date such as 2015-03-07 and the terminating zero.
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", year, month, day);
    date_out = date;
    static const char* kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::ostringstream m;
    std::string subject = std::string(pick(rng, kWords)) + " " + pick(rng, kWords) + " Nr. " + std::to_string(i);
    // The minute 10 + i % 50 stays between 10 and 59, so it has two digits without padding: i = 49
    // gives 10:59. The number i also keeps subject and Message-ID distinct.
    m << "From: \"" << contact_out << "\" <" << first << "." << last << "@beispiel-firma.de>\r\n"
      << "To: Büro <buero@example.org>\r\n"
      << "Subject: " << subject << "\r\n"
      << "Date: Mon, " << day << " " << kMon[month - 1] << " " << year << " 10:" << (10 + i % 50) << ":00 +0100\r\n"
      << "Message-ID: <bench-" << i << "@beispiel-firma.de>\r\nMIME-Version: 1.0\r\n";
    // About one mail in ten gets an attachment, so the query limited to mails with attachments has
    // something to leave out.
    const bool attachment = rng() % 10 == 0;
    std::ostringstream body;
    const int words = 80 + static_cast<int>(rng() % 600);
    for (int w = 0; w < words; ++w) {
        // Every ninth word comes from kWords, the list that holds the terms the full-text queries
        // look for; the rest is filler. A line break follows every fourteenth word, first after w
        // = 13.
        body << (w % 9 == 0 ? pick(rng, kWords) : pick(rng, kFill)) << (w % 14 == 13 ? "\r\n" : " ");
    }
    // Ends the last text line. In the multipart case the boundary must start a line of its own,
    // and without this it could stick to the last word.
    body << "\r\n";
    if (!attachment) {
        m << "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" << body.str();
    } else {
        m << "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
          << "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" << body.str()
          << "--b1\r\nContent-Type: application/pdf; name=\"Dokument.pdf\"\r\n"
          << "Content-Disposition: attachment; filename=\"Dokument.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        // Between 100 and 399 copies of one fixed line: only the size of the attachment varies,
        // not its content.
        const int lines = 100 + static_cast<int>(rng() % 300);
        for (int l = 0; l < lines; ++l) m << "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0ZURl\r\n";
        m << "--b1--\r\n";
    }
    return m.str();
}

// Adds mails numbered [from, to) to the archive tree.
void generate(const fs::path& archive, int from, int to) {
    // The seed depends on the first number, so a later batch does not repeat the random draws of
    // the first one. The same sizes give the same archive again, but growing in other steps gives
    // other mails.
    std::mt19937 rng(12345u + static_cast<unsigned>(from));
    for (int i = from; i < to; ++i) {
        std::string contact, date;
        const std::string raw = make_mail(rng, i, contact, date);
        const fs::path dir = archive / contact;
        fs::create_directories(dir);
        // The number in the file name keeps paths apart when two mails share contact and date.
        // Binary mode leaves the CR LF line ends as built.
        std::ofstream(dir / (date + "_Mail " + std::to_string(i) + ".eml"), std::ios::binary) << raw;
    }
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values,
// so {1, 2, 3, 4} gives 3; an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long peak_rss_mb() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Linux reports kilobytes. The value is the highest point since the process started, so it
    // cannot fall from one archive size to the next.
    return ru.ru_maxrss / 1024;
}

engine::Date ymd(int y, unsigned m, unsigned d) {
    return engine::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// One output row. The mail count is what the refresh found in the archive, not the size that was
// asked for.
struct Figures {
    long long mails = 0;
    double cold_per_1000 = 0, unchanged_per_1000 = 0, field_ms = 0, fulltext_ms = 0;
    long rss_mb = 0;
};

// Needs a profile whose config.json already names the archive. The order matters: index removed,
// cold refresh, second refresh over unchanged files, then searches on the index this leaves
// behind.
Figures measure(const fs::path& profile) {
    Figures f;
    // Removing a file that does not exist is no error, so the first measurement of a new profile
    // passes through here as well.
    fs::remove(engine::_index_db_path(profile));
    auto t0 = Clock::now();
    const auto cold = engine::rebuild_index(profile);
    const double cold_ms = ms_since(t0);
    t0 = Clock::now();
    engine::rebuild_index(profile);
    const double unchanged_ms = ms_since(t0);
    f.mails = cold.scanned;
    // Scales a total to 1000 mails: with 50000 mails the factor is 0.02, so 4000 ms becomes 80. An
    // empty archive gives 0 instead of a division by zero.
    const double per = cold.scanned ? 1000.0 / static_cast<double>(cold.scanned) : 0;
    f.cold_per_1000 = cold_ms * per;
    f.unchanged_per_1000 = unchanged_ms * per;

    std::vector<engine::SearchQuery> field(5), full(5);
    field[0].contact = "Müller";
    field[1].email = "schmidt -anna";
    field[2].subject = "Angebot";
    field[3].date_from = ymd(2015, 1, 1);
    field[3].date_to = ymd(2015, 12, 31);
    field[4].contact = "Weber";
    field[4].only_with_attachments = true;
    full[0].fulltext = "Rechnung";
    full[1].fulltext = "Lieferung Termin";
    full[2].fulltext = "reklamation";
    full[3].fulltext = "gruessen";  // matches nothing: cost of an empty answer
    full[4].fulltext = "Angebot";
    full[4].contact = "Koch";
    auto time_queries = [&](const std::vector<engine::SearchQuery>& qs) {
        std::vector<double> times;
        // Five rounds over five queries give 25 times, and the thirteenth in order is reported. It
        // is one median over the whole mix, so a single slow query hardly shows. Each round runs
        // all the queries before any is repeated.
        for (int rep = 0; rep < 5; ++rep)
            for (const auto& q : qs) {
                const auto s = Clock::now();
                engine::search_archive(profile, q);
                times.push_back(ms_since(s));
            }
        return median(times);
    };
    f.field_ms = time_queries(field);
    f.fulltext_ms = time_queries(full);
    // Read last, so that the peak includes both refreshes and all the searches.
    f.rss_mb = peak_rss_mb();
    return f;
}

void print(const std::vector<Figures>& all) {
    // The widths here must stay equal to those of the row format below. printf pads by bytes, so
    // an umlaut in a heading would shift the columns after it.
    std::printf("%-8s %22s %28s %20s %23s %14s\n", "Mails", "Refresh kalt ms/1000", "Refresh unveraendert ms/1000",
                "Suche Feld ms (Med.)", "Suche Volltext ms (Med.)", "Peak RSS MB");
    for (const auto& f : all)
        std::printf("%-8lld %22.1f %28.2f %20.2f %23.2f %14ld\n", f.mails, f.cold_per_1000, f.unchanged_per_1000,
                    f.field_ms, f.fulltext_ms, f.rss_mb);
}

void write_profile(const fs::path& profile, const fs::path& archive) {
    fs::create_directories(profile);
    std::ofstream(profile / "config.json", std::ios::binary) << nlohmann::json{{"target_dir", archive.string()}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 50000};
    std::optional<fs::path> archive_arg, keep;
    // An option that takes a value moves i past it. If the value is missing, the test i + 1 < argc
    // fails and the argument ends in the usage message.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--archive" && i + 1 < argc) {
            archive_arg = argv[++i];
        } else if (a == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::stringstream ss(argv[++i]);
            for (std::string n; std::getline(ss, n, ',');) sizes.push_back(std::stoi(n));
            // Ascending order is required because the archive only grows. With 50000 before 10000,
            // the second step would add nothing and measure 50000 mails again.
            std::sort(sizes.begin(), sizes.end());
        } else {
            std::cerr << "Aufruf: index_search_bench [--sizes 10000,50000] [--keep ORDNER] | --archive ARCHIV-ORDNER\n";
            return 1;
        }
    }
    try {
        char tmpl[] = "/tmp/tavolin-bench-index-XXXXXX";
        const fs::path work = keep ? *keep : fs::path(mkdtemp(tmpl));
        const fs::path profile = work / "Profil";
        std::vector<Figures> all;
        if (archive_arg) {
            // The path is stored in the profile, so it is made absolute to stay valid whatever the
            // working directory of its reader.
            write_profile(profile, fs::absolute(*archive_arg));
            all.push_back(measure(profile));
        } else {
            const fs::path archive = work / "Archiv";
            write_profile(profile, archive);
            int have = 0;
            for (int n : sizes) {
                const auto t0 = Clock::now();
                // Adds only the mails still missing: for sizes 10000 and 50000 the calls cover [0,
                // 10000) and [10000, 50000). The measurement after it drops the index, so its cold
                // figure stands for the whole archive.
                generate(archive, have, n);
                std::cerr << "Archiv mit " << n << " Mails erzeugt (" << static_cast<long>(ms_since(t0)) << " ms)\n";
                have = n;
                all.push_back(measure(profile));
            }
        }
        print(all);
        // With --archive, the new work folder holds just the profile, so this removal does not
        // reach the archive that was measured.
        if (!keep) fs::remove_all(work);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "FEHLER: " << tavolin::error_detail(e) << "\n";
        return 1;
    }
}
