// Window responsiveness: a search over all profiles that fills the table with 1000 rows, a
// re-sort, and the preview of a 20 MB mail (text body plus a large attachment).
//   gui_bench [rows per profile, default 5000]
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "gui/archive_browser.hpp"
#include "gui/main_window.hpp"
#include "gui/settings_dialog.hpp"

#include <QPlainTextEdit>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times f together with the events waiting after it, so that repaints it has queued count as well.
// The runs are sorted and the middle one is taken, for 9 runs index 4, which keeps a slow first
// run from skewing the result. runs must be at least 1, since an empty list has no middle.
template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = Clock::now();
        f();
        QApplication::processEvents();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Builds the mail in memory with CRLF line ends throughout; both fillers end in one, so each
// boundary starts on its own line.
std::string big_mail() {
    std::string text;
    const std::string line = "Sehr geehrte Damen und Herren, anbei die Unterlagen für das Gespräch am Donnerstag.\r\n";
    while (text.size() < 256u * 1024) text += line;
    std::string att;
    // The line has 76 characters and no padding, so any number of repeats is still one valid
    // base64 stream. The 20 MB limit below counts encoded text; the decoded attachment is about a
    // quarter smaller.
    const std::string b64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    while (att.size() < 20u * 1024 * 1024) att += b64;
    return "From: Anna Alt <anna@example.org>\r\nTo: b@example.org\r\nSubject: Gross\r\n"
           "Date: Mon, 06 Jan 2020 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
           text + "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                  "filename=\"daten.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           att + "--B--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tavolin_gui_bench_XXXXXX";
    const fs::path base = mkdtemp(tmpl);
    for (const char* sub : {"app", "config", "runtime"}) fs::create_directories(base / sub);
    fs::permissions(base / "runtime", fs::perms::owner_all);
    // The environment has to be set before QApplication and the program folders are initialised,
    // so that the run stays inside the temporary folder.
    setenv("TAVOLIN_APP_DIR", (base / "app").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
    // The last argument 0 keeps a value that is already set, so the caller can measure on a real
    // display instead.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // atoi turns text that is not a number into 0, which is raised to 1 row.
    const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;

    QApplication qapp(argc, argv);
    gui::init_program_folders();
    gui::create_profiles_dir();

    const fs::path big = base / "archive" / "gross.eml";
    fs::create_directories(big.parent_path());
    tavolin::write_file_replace(big, big_mail());
    // Both profiles name the same archive folder and index the same big mail. The other rows exist
    // only in the index; no files are written for them.
    for (const char* p : {"Buero", "Privat"}) {
        const fs::path dir = gui::PROFILES_DIR() / p;
        fs::create_directories(dir);
        tavolin::write_file_replace(dir / "config.json",
                                    nlohmann::ordered_json{{"target_dir", tavolin::u8string(base / "archive")}}.dump());
        auto db = engine::_init_index_db(dir);
        for (int i = 0; i < rows; ++i) {
            // The dates repeat after 3000 days and run from 2015-01-01 to 2023-03-19 at the
            // latest. The 97 contact names repeat too, so the sort by contact meets many equal
            // keys.
            const auto d = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::year(2015) / 1 / 1) +
                                                       std::chrono::days(i % 3000));
            engine::index_mail(*db, base / "archive" / ("m" + std::to_string(i) + ".eml"), "Kontakt " + std::to_string(i % 97),
                               "Betreff Nummer " + std::to_string(i), "a@example.org", "b@example.org", d, i % 3 == 0);
        }
        // Indexed under 2030, not under the 2020 of its own header, so that it is newer than all
        // generated rows.
        engine::index_mail(*db, big, "Gross", "Gross", "a@example.org", "b@example.org",
                           std::chrono::year_month_day(std::chrono::year(2030) / 1 / 1), true);
        db->commit();
    }

    auto prompts = std::make_shared<gui::ScriptedUiPrompts>();
    gui::MainWindow app(prompts);
    if (!QTest::qWaitForWindowExposed(&app)) return 1;

    const double search = median_ms(9, [&] { app.browser()->searchArchive(); });
    const int shown = app.findChild<QTableView*>("results_table")->model()->rowCount();
    const double sort = median_ms(9, [&] { app.browser()->sortResults("contact"); });
    // The sort by contact has changed the row order, so this untimed search comes before row 0 is
    // used.
    app.browser()->searchArchive();  // the big mail is the newest row
    const double preview = median_ms(5, [&] {
        // Selecting a row that is already selected signals no change, so without clearing first
        // only the first run would load the preview.
        app.findChild<QTableView*>("results_table")->clearSelection();
        app.findChild<QTableView*>("results_table")->selectRow(0);
    });

    std::string body;
    // The parts of the preview are timed again one by one, outside the selection path, so their
    // medians need not add up to the figure above. The conversion to QString is left out of the
    // timing.
    const double body_ms = median_ms(3, [&] { body = engine::get_body_text(big); });
    const double att_ms = median_ms(3, [&] { (void)engine::list_attachments(big); });
    const QString qbody = QString::fromStdString(body);
    const double render_ms = median_ms(3, [&] { app.findChild<QPlainTextEdit*>("preview_text")->setPlainText(qbody); });

    std::printf("gui: Suche über 2 Profile (%d Zeilen je Profil, %d angezeigt): %.1f ms (Median)\n", rows + 1, shown,
                search);
    std::printf("gui: Neu sortieren nach Kontakt (%d Zeilen): %.1f ms (Median)\n", shown, sort);
    std::printf("gui: Vorschau einer %.1f MB-Mail: %.1f ms (Median)\n",
                static_cast<double>(fs::file_size(big)) / (1024.0 * 1024.0), preview);
    std::printf("gui:   davon get_body_text %.1f ms, list_attachments %.1f ms, Text setzen (%.1f MB) %.1f ms\n", body_ms,
                att_ms, static_cast<double>(body.size()) / (1024.0 * 1024.0), render_ms);
    // Comes after the last use of the big file, whose size is printed above. _Exit runs no
    // destructors and does not flush stdio, so the folder must be removed and the output flushed
    // by hand first.
    fs::remove_all(base);
    std::fflush(nullptr);
    std::_Exit(0);
}
