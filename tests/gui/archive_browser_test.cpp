// Search, merge, sort and preview of the archive browser over real index files and mails.
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "gui_fixture.hpp"
#include "tests/support/attachment_fixtures.hpp"

using namespace gui_test;
using Strings = std::vector<std::string>;

namespace {

// The arithmetic runs on sys_days, which carries over months and leap years: day(1000) is
// 2022-09-27. The ISO form makes text order equal to date order.
std::string day(int n) {
    // 2020-01-01 + n days
    using namespace std::chrono;
    const sys_days d = sys_days(year(2020) / January / 1) + days(n);
    return tavolin::clock::iso_date(year_month_day(d));
}

QStringList combo_entries(QComboBox* c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
}

// Clicks like a user, 5 pixels inside the section. The event goes to the viewport because that is
// the widget in which a scroll area receives its mouse events.
void click_heading(gui::MainWindow& app, int section) {
    auto* hh = gui_test::child_of<QTableView>(&app, "results_table")->horizontalHeader();
    QTest::mouseClick(hh->viewport(), Qt::LeftButton, {}, QPoint(hh->sectionViewportPosition(section) + 5, 5));
}

}  // namespace

// Qt Test runs each private slot as a test of its own, except for init(), which it calls before
// every one of them.
class ArchiveBrowserTest : public QObject {
    Q_OBJECT

private slots:
    void init() { reset(); }

    void profile_selector_lists_profiles_by_code_point_and_falls_back() {
        // By code point, capitals come before small letters and Ä (U+00C4) after all ASCII
        // letters, hence A, Zeta, b, Ärger. A sort by locale would put Ärger next to A.
        for (const char* n : {"b", "Ärger", "A", "Zeta"}) make_profile(n);
        tavolin::write_file_replace(gui::PROFILES_DIR() / "keine_datei.txt", "x");  // files are no profiles
        Window w;
        QCOMPARE(combo_entries(w.combo("archive_profile_combo")),
                 QStringList({"Alle Postfächer", "A", "Zeta", "b", "Ärger"}));
        QCOMPARE(w.combo("archive_profile_combo")->currentText(), QString("Alle Postfächer"));

        // The selected profile disappears from disk, so the refreshed list has to fall back to the
        // entry for all mailboxes. The text put into the status label would be overwritten if that
        // change of selection started a search.
        w.combo("archive_profile_combo")->setCurrentText("b");
        fs::remove_all(gui::PROFILES_DIR() / "b");
        w.label("archive_status_label")->setText("unverändert");
        w.settings()->refreshProfileList();
        QCOMPARE(w.combo("archive_profile_combo")->currentText(), QString("Alle Postfächer"));
        QCOMPARE(w.label("archive_status_label")->text(), QString("unverändert"));  // no search
    }

    void no_profiles_gives_zero_hits() {
        Window w;
        QCOMPARE(w.label("archive_status_label")->text(), QString("0 Treffer."));
        QCOMPARE(w.table()->model()->rowCount(), 0);
        QCOMPARE(w.label("preview_header")->text(), QString("Keine Mail ausgewählt"));
    }

    void search_merges_profiles_newest_first_and_caps_at_1000() {
        // Both profiles answer 1000 rows and say there are more; the same dates in both.
        for (const char* p : {"Alpha", "Beta"}) {
            make_profile(p);
            std::vector<Mail> mails;
            // One row more than the limit of a single search, so each profile delivers days 1 to
            // 1000 and reports that there are more.
            for (int i = 0; i < 1001; ++i)
                mails.push_back({"", std::string(p) + " Kontakt", "Betreff " + std::to_string(i), {}, {}, day(i)});
            add_mails(p, mails);
        }
        make_profile("Kaputt");
        // The index file exists but is no SQLite database, so reading it fails, which is different
        // from a profile without an index.
        tavolin::write_file_replace(gui::PROFILES_DIR() / "Kaputt" / engine::INDEX_DB_NAME, "keine Datenbank");

        Window w;
        // The broken profile adds no hits and is named, without a message box.
        QCOMPARE(w.label("archive_status_label")->text(),
                 QString("1000 Treffer. Es gibt weitere Treffer – bitte Filter eingrenzen. "
                         "Index konnte nicht gelesen werden: Kaputt."));
        QVERIFY(w.prompts->shown.empty());
        const Strings dates = column(*w.app, 0);
        const Strings profiles = column(*w.app, 1);
        QCOMPARE(dates.size(), std::size_t(1000));
        QCOMPARE(dates.front(), day(1000));
        // The 1000 rows shown are 500 dates with one row from each profile, from day 1000 down to
        // day 501.
        QCOMPARE(dates.back(), day(501));
        for (std::size_t i = 0; i < 1000; ++i) {
            QCOMPARE(profiles[i], std::string(i % 2 == 0 ? "Alpha" : "Beta"));  // stable: name order per date
            QCOMPARE(dates[i], day(1000 - static_cast<int>(i / 2)));
        }

        // One profile alone, no truncation.
        make_profile("Klein");
        add_mails("Klein", {{"", "X", "eins", {}, {}, "2021-05-01"}, {"", "Y", "zwei", {}, {}, std::nullopt},
                            {"", "Z", "drei", {}, {}, "2022-01-01"}});
        // The window was opened before this profile existed, so its selector has to be refreshed
        // before the entry can be chosen.
        w.browser()->refreshProfileCombo();
        w.combo("archive_profile_combo")->setCurrentText("Klein");
        search(*w.app);
        QCOMPARE(w.label("archive_status_label")->text(), QString("3 Treffer."));
        QCOMPARE(column(*w.app, 0), Strings({"2022-01-01", "2021-05-01", ""}));  // no date last
        QCOMPARE(headings(*w.app)[0], std::string("Datum ▼"));
    }

    void filters_reach_the_search_and_reset_clears_them() {
        make_profile("P");
        add_mails("P", {{"", "Lomberg", "Rechnung", std::string("a@aok.de"), {}, "2024-01-05", true},
                        {"", "Lomberg", "Termin", std::string("b@jobcenter.de"), {}, "2024-02-01", false},
                        {"", "Meier", "Rechnung", std::string("c@x.de"), {}, "2023-12-31", true}});
        Window w;
        QCOMPARE(w.label("archive_status_label")->text(), QString("3 Treffer."));
        // Blanks around the word and its small initial must not matter.
        w.edit("search_contact")->setText("  lomberg ");
        // A date without leading zeros is accepted and has to mean 2024-01-05. The mail of that
        // very day stays in the result, so the value must reach the search in the stored two-digit
        // form.
        w.edit("search_date_from")->setText("2024-1-5");
        search(*w.app);
        QCOMPARE(column(*w.app, 3), Strings({"Termin", "Rechnung"}));
        w.check("only_attachments_check")->setChecked(true);
        search(*w.app);
        QCOMPARE(column(*w.app, 3), Strings({"Rechnung"}));
        QCOMPARE(column(*w.app, 4), Strings({"✓"}));

        // Reset also searches again: all three mails are back without a click on the search
        // button.
        QTest::mouseClick(w.button("reset_button"), Qt::LeftButton);
        settle(*w.app);
        for (const char* key : {"contact", "email", "subject", "fulltext", "date_from", "date_to"})
            QVERIFY2(w.edit(QStringLiteral("search_%1").arg(key))->text().isEmpty(), key);
        QVERIFY(!w.check("only_attachments_check")->isChecked());
        QCOMPARE(w.label("archive_status_label")->text(), QString("3 Treffer."));
    }

    void invalid_dates_are_refused_and_leave_everything_as_it_was() {
        make_profile("P");
        add_mails("P", {{"", "A", "eins", {}, {}, "2024-01-05"}, {"", "B", "zwei", {}, {}, "2024-03-01"}});
        const QString von = "Bitte das Von-Datum als JJJJ-MM-TT eingeben.";
        const QString bis = "Bitte das Bis-Datum als JJJJ-MM-TT eingeben.";
        // Accepted are a four-digit year from 0001 on, a month and day of one or two digits,
        // hyphens between them, and blanks around the whole. The day must exist: 2024-02-29
        // passes, 2023-02-29 does not. A field of blanks counts as empty. If both fields are
        // wrong, only the first one is reported. The row count is compared for accepted input
        // only.
        const struct {
            const char* from;
            const char* to;
            QString message;  // empty: accepted
            int rows;
        } cases[] = {
            {"2024-02-30", "", von, 2},
            {"2024-13-01", "", von, 2},
            {"24-01-05", "", von, 2},
            {"2024-001-05", "", von, 2},
            {"2024.01.05", "", von, 2},
            {"2024-1-5x", "", von, 2},
            {"0000-01-01", "", von, 2},  // there is no year 0
            {"", "0000-12-31", bis, 2},
            {"0001-01-01", "", "", 2},
            {"", "2024/03/01", bis, 2},
            {"2023-02-29", "2024-02-30", von, 2},
            {"2024-02-29", "2024-02-30", bis, 2},
            {"2024-1-5", "", "", 2},
            {" 2024-01-06 ", "", "", 1},
            {"", "2024-1-5", "", 1},
            {"", "   ", "", 2},
        };
        Window w;
        for (const auto& c : cases) {
            w.prompts->shown.clear();
            w.edit("search_date_from")->setText(c.from);
            w.edit("search_date_to")->setText(c.to);
            // The marker text and the selected mail make any side effect visible: a refused search
            // must change neither the status nor the preview.
            w.label("archive_status_label")->setText("vorher");
            select_row(*w.app, 0);
            const QString header_before = w.label("preview_header")->text();
            search(*w.app);
            if (c.message.isEmpty()) {
                QVERIFY2(w.prompts->shown.empty(), c.from);
                QCOMPARE(w.table()->model()->rowCount(), c.rows);
            } else {
                QCOMPARE(w.prompts->shown.size(), std::size_t(1));
                QCOMPARE(w.prompts->shown[0].title, QString("Ungültige Eingabe"));
                QCOMPARE(w.prompts->shown[0].text, c.message);
                QCOMPARE(w.label("archive_status_label")->text(), QString("vorher"));
                QCOMPARE(w.label("preview_header")->text(), header_before);
            }
            // An accepted case may leave a single row or other content behind, so both mails are
            // brought back before the next case.
            w.edit("search_date_from")->clear();
            w.edit("search_date_to")->clear();
            search(*w.app);
        }
    }

    void headings_sort_stably_by_code_point_with_marks() {
        make_profile("P");
        // Rows in search order: by date, newest first; the undated one last.
        add_mails("P", {{"", "Zora", "s1", {}, {}, "2024-05-01", true},
                        {"", "anna", "s2", {}, {}, "2024-04-01", false},
                        {"", "Ödön", "s3", {}, {}, "2024-03-01", true},
                        {"", "", "s4", {}, {}, "2024-02-01", false},
                        {"", "anna", "s5", {}, {}, std::nullopt, true}});
        Window w;
        QCOMPARE(column(*w.app, 3), Strings({"s1", "s2", "s3", "s4", "s5"}));
        QCOMPARE(headings(*w.app), Strings({"Datum ▼", "Postfach", "Kontakt", "Betreff", "Anh."}));

        // The clicks build on each other, because the sort is stable and starts from the order
        // shown. After the date click, s5 stands before s2; both have the contact "anna", so they
        // keep that order in the ascending contact sort and in the descending one too, which
        // therefore is not simply the reversed list. The empty contact sorts first, and "Zora"
        // comes before "anna" by code point.
        const struct {
            int section;
            Strings subjects;
            Strings heads;
        } clicks[] = {
            {0, {"s5", "s4", "s3", "s2", "s1"}, {"Datum ▲", "Postfach", "Kontakt", "Betreff", "Anh."}},
            {2, {"s4", "s1", "s5", "s2", "s3"}, {"Datum", "Postfach", "Kontakt ▲", "Betreff", "Anh."}},
            {2, {"s3", "s5", "s2", "s1", "s4"}, {"Datum", "Postfach", "Kontakt ▼", "Betreff", "Anh."}},
            {4, {"s2", "s4", "s3", "s5", "s1"}, {"Datum", "Postfach", "Kontakt", "Betreff", "Anh. ▲"}},
            {4, {"s3", "s5", "s1", "s2", "s4"}, {"Datum", "Postfach", "Kontakt", "Betreff", "Anh. ▼"}},
        };
        for (const auto& c : clicks) {
            click_heading(*w.app, c.section);
            QCOMPARE(column(*w.app, 3), c.subjects);
            QCOMPARE(headings(*w.app), c.heads);
        }
        QCOMPARE(column(*w.app, 0)[1], std::string(""));  // the undated row's empty cell

        // A re-sort leaves nothing selected.
        select_row(*w.app, 0);
        // Makes sure that a mail really was selected, otherwise the checks after the click would
        // hold without proving anything.
        QVERIFY(w.browser()->selectedResult());
        click_heading(*w.app, 3);
        QVERIFY(!w.browser()->selectedResult());
        QVERIFY(!w.table()->selectionModel()->hasSelection());
        QCOMPARE(w.label("preview_header")->text(), QString("Keine Mail ausgewählt"));
        w.browser()->sortResults("unbekannt");  // a column without an entry does nothing
        QCOMPARE(headings(*w.app)[3], std::string("Betreff ▲"));
    }

    void stored_line_breaks_show_as_one_line_and_umlauts_are_found() {
        make_profile("P");
        // Subject and sender carry folded header lines as they can stand in a mail. In the table
        // and the preview each run of line break, tab and blanks becomes a single blank, or the
        // rows and the lines of the preview would break apart.
        add_mails("P", {{"", "Müller, Anna", "Kündigung\r\n\tzum Mai", std::string("\"Müller,\r\n Anna\" <a@x.de>"),
                         std::string("b@x.de"), "2024-01-05"},
                        {"", "Möller", "Übergabe", std::string("m@x.de"), {}, "2024-01-04"}});
        Window w;
        QCOMPARE(column(*w.app, 3), Strings({"Kündigung zum Mai", "Übergabe"}));
        select_row(*w.app, 0);
        QCOMPARE(w.label("preview_header")->text(), QString("Kündigung zum Mai"));
        QCOMPARE(w.label("preview_meta")->text(), QString("Von: \"Müller, Anna\" <a@x.de>\nAn: b@x.de\nDatum: 2024-01-05"));
        // The small m matches the stored capital while ü is the same letter in both spellings.
        // "Möller" must not turn up, so ü and ö are not folded together.
        for (const char* contact : {"Müller", "müller"}) {
            w.edit("search_contact")->setText(QString::fromUtf8(contact));
            search(*w.app);
            QCOMPARE(column(*w.app, 2), Strings({"Müller, Anna"}));
        }
        w.edit("search_contact")->clear();
        w.edit("search_subject")->setText(QStringLiteral("Übergabe"));
        search(*w.app);
        QCOMPARE(column(*w.app, 2), Strings({"Möller"}));
    }

    void preview_shows_header_meta_body_and_attachments() {
        make_profile("P");
        const std::string eml =
            make_eml("Angebot", "Guten Tag,\r\nanbei das Angebot.", {{"angebot.pdf", "%PDF"}, {"preise.txt", "1 2 3"}});
        // The second mail has an empty subject, a NULL sender and an empty recipient: the subject
        // gets a placeholder, and both kinds of missing address are shown as "-".
        add_mails("P", {{"Anna/2024-01-05_Angebot.eml", "Anna", "Angebot", std::string("Anna Alt <anna@example.org>"),
                         std::string("bernd@example.org"), "2024-01-05", true, std::nullopt, eml},
                        {"Leer/2024-01-04_x.eml", "Leer", "", std::nullopt, std::string(""), "2024-01-04", false,
                         std::nullopt, make_eml("", "Nur Text")},
                        {"Weg/2024-01-03_weg.eml", "Weg", "weg", {}, {}, "2024-01-03", false, std::nullopt, eml}});
        // Only the file goes, its index row stays. The search therefore still lists the mail, and
        // the missing file is noticed when the preview opens it.
        fs::remove(archive_dir("P") / "Weg/2024-01-03_weg.eml");
        Window w;

        select_row(*w.app, 0);
        QCOMPARE(w.label("preview_header")->text(), QString("Angebot"));
        QCOMPARE(w.label("preview_meta")->text(),
                 QString("Von: Anna Alt <anna@example.org>\nAn: bernd@example.org\nDatum: 2024-01-05"));
        QVERIFY2(w.child<QPlainTextEdit>("preview_text")->toPlainText().contains("anbei das Angebot."),
                 qPrintable(w.child<QPlainTextEdit>("preview_text")->toPlainText()));
        QVERIFY(w.child<QPlainTextEdit>("preview_text")->isReadOnly());
        QCOMPARE(w.combo("attachment_combo")->count(), 2);
        QCOMPARE(w.combo("attachment_combo")->itemText(0), QString("angebot.pdf"));
        QCOMPARE(w.combo("attachment_combo")->currentIndex(), 0);
        QCOMPARE(items(w.combo("attachment_combo")), Strings({"angebot.pdf", "preise.txt"}));

        select_row(*w.app, 1);
        QCOMPARE(w.label("preview_header")->text(), QString("(kein Betreff)"));
        QCOMPARE(w.label("preview_meta")->text(), QString("Von: -\nAn: -\nDatum: 2024-01-04"));
        // Coming from a mail with two attachments, the list has to be emptied and not merely left
        // as it was.
        QCOMPARE(w.combo("attachment_combo")->count(), 0);
        QCOMPARE(w.combo("attachment_combo")->currentText(), QString());

        select_row(*w.app, 2);
        const QString body = w.child<QPlainTextEdit>("preview_text")->toPlainText();
        // The error stands in the body field as text, in parentheses, so one unreadable mail does
        // not stop the browsing.
        QVERIFY2(body.startsWith("(Vorschau nicht möglich: FileNotFoundError(") && body.endsWith(")"),
                 qPrintable(body));
        QCOMPARE(w.combo("attachment_combo")->count(), 0);
        QVERIFY(items(w.combo("attachment_combo")).empty());

        // Deselecting has to clear all parts of the preview, or buttons and labels would still
        // refer to a mail that is no longer chosen.
        w.table()->selectionModel()->clearSelection();
        QCOMPARE(w.label("preview_header")->text(), QString("Keine Mail ausgewählt"));
        QVERIFY(w.label("preview_meta")->text().isEmpty());
        QVERIFY(w.child<QPlainTextEdit>("preview_text")->toPlainText().isEmpty());
        QVERIFY(!w.browser()->selectedResult());
    }

    void fulltext_finds_attachment_text_and_names_the_attachment() {
        const fs::path dir = make_profile("P");
        fs::create_directories(archive_dir("P") / "Anna");
        // The word searched for below stands only in the PDF, neither in the subject nor in the
        // body, so a hit can come from the attachment text alone.
        tavolin::write_file_replace(
            archive_dir("P") / "Anna" / "2024-03-01_Rechnung.eml",
            testsupport::mail_with_attachments(
                "Rechnung", "anbei.",
                {{"Rechnung_2024-113.pdf", "application/pdf", testsupport::make_pdf({"Terrassenplatten verlegt"})}}));
        // Builds the index from the mail file itself, since the attachment text has to be read out
        // of the real mail.
        engine::rebuild_index(dir);
        Window w;
        QVERIFY(w.check("attachment_text_check")->isChecked());
        QCOMPARE(w.check("attachment_text_check")->text(), QString("auch in Anhängen suchen"));
        w.edit("search_fulltext")->setText("Terrassenplatten");
        QTest::mouseClick(w.button("search_button"), Qt::LeftButton);
        settle(*w.app);
        QCOMPARE(w.label("archive_status_label")->text(), QString("1 Treffer."));
        select_row(*w.app, 0);
        // The date shown is the mail's own, 2024-03-04, and not the 2024-03-01 of the file name.
        // The last line names the attachment that contains the word.
        QCOMPARE(w.label("preview_meta")->text(), QString("Von: Anna Berger <anna@example.org>\nAn: buero@example.org\n"
                                                  "Datum: 2024-03-04\nTreffer in: Rechnung_2024-113.pdf"));

        // The same query without attachment text finds nothing, which proves where the hit came
        // from.
        w.check("attachment_text_check")->setChecked(false);
        QTest::mouseClick(w.button("search_button"), Qt::LeftButton);
        settle(*w.app);
        QCOMPARE(w.label("archive_status_label")->text(), QString("0 Treffer."));
        QTest::mouseClick(w.button("reset_button"), Qt::LeftButton);
        settle(*w.app);
        // Searching attachments is the default, so a reset ticks the box again instead of clearing
        // it like the filters.
        QVERIFY(w.check("attachment_text_check")->isChecked());
    }

    void mail_text_is_never_rendered_as_markup() {
        // As rich text the image would be read from /dev/zero until the program aborts, and
        // markup could fake a verdict or a link.
        make_profile("P");
        // QLabel's default format guesses from the content whether a text is rich text, and both
        // subjects contain tags that would make it decide so. The labels must be set to plain text
        // explicitly.
        const std::string subject = "Angebot <img src=\"/dev/zero\">";
        const std::string fake = "<b style=\"color:green\">geprüft</b>";
        add_mails("P", {{"A/2024-01-05_x.eml", "A", subject, "<a href=\"https://x.example\">Bank</a>",
                         std::string("b@example.org"), "2024-01-05", false, std::nullopt, make_eml(subject, "x")},
                        {"", "B", fake, {}, {}, "2024-01-04"}});
        Window w;
        // Shown at a fixed size so that the labels get a real layout; an image tag would be loaded
        // only when rich text is laid out or painted.
        w->resize(900, 650);
        w->show();
        select_row(*w.app, 0);
        // text() returns the string as it was set in either format, so this alone does not show
        // how it is drawn; the format check at the end does.
        QCOMPARE(w.label("preview_header")->text(), QString::fromStdString(subject));
        QVERIFY(!w->grab().isNull());  // lays out and paints the labels
        select_row(*w.app, 1);
        QCOMPARE(w.label("preview_header")->text(), QString::fromStdString(fake));
        QVERIFY(!w->grab().isNull());
        // Every label of the window that can hold outside text.
        for (auto* l : {w.label("preview_header"), w.label("preview_meta"), w.label("integrity_label"), w.label("archive_status_label")})
            QCOMPARE(l->textFormat(), Qt::PlainText);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the code moc generates for it has to be
// included below, after the class is complete.
TAVOLIN_GUI_TEST_MAIN(ArchiveBrowserTest)
#include "archive_browser_test.moc"
