// The browser reads the index and the mail files on workers: a run's write transaction, a
// locked index or a large mail never blocks the window, and a late answer never overwrites a
// newer one.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "gui_fixture.hpp"
#include "tests/support/dovecot.hpp"

using namespace gui_test;
using Strings = std::vector<std::string>;

namespace {

const char* const OLD_DATE = "01-Jan-2020 10:00:00 +0000";

std::string mail(const std::string& subject, std::size_t body_size = 0) {
    std::string body = "Text von " + subject + "\r\n";
    // Long lines of varied words fill the full-text table, past the page cache of a writer.
    for (std::size_t i = 0; body.size() < body_size; ++i) body += "wort" + std::to_string(i) + (i % 12 ? " " : "\r\n");
    return "From: Anna Alt <anna@example.org>\r\nTo: Bernd Bau <bernd@example.org>\r\nSubject: " + subject +
           "\r\nDate: Wed, 01 Jan 2020 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n" + body;
}

// A connection of its own, as a second program would hold one.
struct RawDb {
    sqlite3* db = nullptr;
    explicit RawDb(const fs::path& file) {
        sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 0);
    }
    ~RawDb() { sqlite3_close_v2(db); }
    int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

int eml_files(const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".eml") ++n;
    return n;
}

}  // namespace

class BrowserWorkerTest : public QObject {
    Q_OBJECT

private slots:
    void init() { reset(); }

    void search_during_a_run_shows_the_committed_rows() {
        tavolin_test::Dovecot server;
        server.add_user("anna", "geheim");
        const fs::path dir = gui::PROFILES_DIR() / "anna";
        tavolin_test::make_profile(dir, server, "anna", "geheim");
        server.append_many("anna", "INBOX", {{mail("Alt eins"), OLD_DATE, {}}, {mail("Alt zwei"), OLD_DATE, {}}});
        engine::run(dir);  // two rows, committed

        std::vector<tavolin_test::Dovecot::Seed> many;
        for (int i = 0; i < 600; ++i) many.push_back({mail("Neu " + std::to_string(i), 30000), OLD_DATE, {}});
        server.append_many("anna", "INBOX", many);

        Window w;
        QCOMPARE(w.label("archive_status_label")->text(), QString("2 Treffer."));
        std::atomic<bool> run_done{false};
        std::thread run([&] {
            try {
                engine::run(dir);
            } catch (...) {
            }
            run_done = true;
        });
        // The run is well into the folder; it is still writing the group in hand.
        QTRY_VERIFY_WITH_TIMEOUT(eml_files(dir / "Archiv") >= 350, 60000);
        QTest::mouseClick(w.button("search_button"), Qt::LeftButton);
        QCOMPARE(w.label("archive_status_label")->text(), QString("Suche läuft …"));  // answered on a worker
        settle(*w.app);
        const bool overlapped = !run_done;
        const QString status = w.label("archive_status_label")->text();
        const int rows = w.table()->model()->rowCount();
        Strings subjects = column(*w.app, 3);
        run.join();

        QVERIFY2(overlapped, "the run ended before the search answered");
        // The two older rows and the groups this run has moved so far, never "0 Treffer.".
        QVERIFY2(rows > 2 && rows <= 602, qPrintable(status));
        QCOMPARE(status, QString("%1 Treffer.").arg(rows));
        for (const char* s : {"Alt eins", "Alt zwei"})
            QVERIFY2(std::find(subjects.begin(), subjects.end(), s) != subjects.end(), s);
        search(*w.app);
        QCOMPARE(w.label("archive_status_label")->text(), QString("602 Treffer."));
    }

    void locked_index_says_so_and_a_newer_search_wins() {
        make_profile("P");
        add_mails("P", {{"", "Lomberg", "Rechnung", {}, {}, "2024-01-05"}, {"", "Meier", "Termin", {}, {}, "2024-02-01"}});
        Window w;
        QCOMPARE(w.label("archive_status_label")->text(), QString("2 Treffer."));

        // A connection that keeps the file to itself, as a program in exclusive mode would.
        auto lock = std::make_unique<RawDb>(gui::PROFILES_DIR() / "P" / engine::INDEX_DB_NAME);
        QCOMPARE(lock->exec("PRAGMA locking_mode=EXCLUSIVE"), SQLITE_OK);
        QCOMPARE(lock->exec("BEGIN EXCLUSIVE; UPDATE mails SET subject = subject; COMMIT"), SQLITE_OK);
        QTest::mouseClick(w.button("search_button"), Qt::LeftButton);
        QCOMPARE(w.label("archive_status_label")->text(), QString("Suche läuft …"));
        QCOMPARE(w.table()->model()->rowCount(), 2);  // the previous answer stays meanwhile
        settle(*w.app);
        QCOMPARE(w.label("archive_status_label")->text(),
                 QString("Index ist gerade belegt (P), weil ein Archivierungslauf oder eine Index-Aktualisierung "
                         "hineinschreibt – bitte gleich noch einmal suchen."));
        QCOMPARE(w.table()->model()->rowCount(), 0);

        // A search still waiting for the lock is overtaken by a newer one; its answer is dropped.
        QTest::mouseClick(w.button("search_button"), Qt::LeftButton);
        lock.reset();
        w.edit("search_contact")->setText("Meier");
        search(*w.app);
        QCOMPARE(column(*w.app, 3), Strings({"Termin"}));
        QTest::qWait(300);
        QCOMPARE(column(*w.app, 3), Strings({"Termin"}));
        QCOMPARE(w.label("archive_status_label")->text(), QString("1 Treffer."));
    }

    void preview_is_read_on_a_worker_and_only_the_last_selection_shows() {
        make_profile("P");
        std::string big_body;
        while (big_body.size() < 16u << 20) big_body += "Zeile mit Text für die Vorschau einer großen Mail.\r\n";
        add_mails("P", {{"A/gross.eml", "A", "Groß", {}, {}, "2024-02-01", false, {}, make_eml("Groß", big_body)},
                        {"A/klein.eml", "A", "Klein", {}, {}, "2024-01-01", false, {},
                         make_eml("Klein", "Kurzer Text.", {{"plan.txt", "Plan"}})}});
        Window w;
        QCOMPARE(column(*w.app, 3), Strings({"Groß", "Klein"}));

        w.table()->selectRow(0);
        QCOMPARE(w.label("preview_header")->text(), QString("Groß"));
        QCOMPARE(w.child<QPlainTextEdit>("preview_text")->toPlainText(), QString("Lade Vorschau …"));  // not read on this thread
        settle(*w.app);
        QVERIFY(w.child<QPlainTextEdit>("preview_text")->toPlainText().startsWith("Zeile mit Text für die Vorschau"));

        // Row 0 again, then at once row 1: the large mail's late answer must not replace it.
        w.table()->clearSelection();
        w.table()->selectRow(0);
        w.table()->selectRow(1);
        settle(*w.app);
        QTest::qWait(300);
        QCOMPARE(w.label("preview_header")->text(), QString("Klein"));
        QVERIFY2(w.child<QPlainTextEdit>("preview_text")->toPlainText().contains("Kurzer Text."), qPrintable(w.child<QPlainTextEdit>("preview_text")->toPlainText()));
        QCOMPARE(w.combo("attachment_combo")->currentText(), QString("plan.txt"));
    }
};

TAVOLIN_GUI_TEST_MAIN(BrowserWorkerTest)
#include "browser_worker_test.moc"
