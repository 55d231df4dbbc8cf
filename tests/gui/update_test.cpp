// The update check in the window, the offer dialog, the installer download with its progress
// dialog and the hand-off, against a local HTTPS server.
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "app_settings/app_settings.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "gui_fixture.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scripted_imap_server.hpp"
#include "tests/support/tempdir.hpp"
#include "update_client/signature.hpp"

using namespace gui_test;
using Shown = gui::ScriptedUiPrompts::Shown;
using Kind = gui::UiPrompts::Kind;

namespace {

const std::string VERSION_PATH = "/Software/Tavolin/version.json";
// The signed-installer test offers a version file that names no download address, so this is where
// the client has to look by itself.
const std::string INSTALLER_PATH = "/Software/Tavolin/Tavolin_Setup.exe";

// The fourth field says whether the answer carries a Content-Length, which the progress bar needs
// for its percentage.
tavolin_test::HttpResponse json(const std::string& body) { return {200, "OK", body, true, {}}; }

// True only for exit status 0, so a tool that is not installed fails the set-up just like one that
// reports an error.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

QPushButton* button(QDialog* dlg, const char* name) { return dlg->findChild<QPushButton*>(name); }

QString label(QDialog* dlg, const char* name) {
    auto* l = dlg->findChild<QLabel*>(name);
    // A missing label reads as empty text, so a comparison fails instead of crashing. Where a
    // label must be absent, the tests ask findChild() directly.
    return l ? l->text() : QString();
}

// QPointer turns null once the dialog is deleted. A dialog that is hidden and still waits for its
// deletion counts as gone as well.
bool gone(const QPointer<QDialog>& d) { return !d || !d->isVisible(); }

// The download folders in the temporary folder.
std::vector<fs::path> update_folders() {
    // Tests compare this list before and after a download, so folders left by earlier tests do no
    // harm.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().starts_with("tavolin_update_")) out.push_back(e.path());
    return out;
}

}  // namespace

// The server, the certificates and the two programs are made once in initTestCase() and shared;
// init() resets the version answer and the hooks for each test. A new window checks for updates by
// itself, so a test sets the server's answer first, notes the number of requests, builds the
// window and then calls settle(). Only after that do its own steps begin.
class UpdateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tavolin_test::HttpsServer> server_;
    // Owns the folder with keys, certificates and programs. at() builds paths into it and needs it
    // to exist.
    std::unique_ptr<tavolin_test::TempDir> pki_;
    // The complete programs as bytes, served as the body of a download.
    std::string signed_exe_, unsigned_exe_;

    fs::path at(const std::string& n) const { return pki_->path() / n; }

    // The start-up check of a new window has asked the server and its answer has arrived.
    void settle(std::size_t requests_before) {
        // Callers note the count before they build the window, so a higher number means that this
        // window's check has reached the server.
        QTRY_VERIFY_WITH_TIMEOUT(server_->requests().size() > requests_before, 10000);
        // The request being counted does not mean the client has dealt with the answer. qWait()
        // keeps the event loop running, so an offer has time to open before a test looks for it or
        // for its absence.
        QTest::qWait(150);
    }

    // The connection keeps a reference to the caller's vector, which must therefore outlive the
    // bar's signals. The returned copy is made at connection time, so later values are found only
    // in the caller's vector.
    static std::vector<int> record_bar(QDialog* dlg, std::vector<int>& values) {
        auto* bar = dlg->findChild<QProgressBar*>("update_progress_bar");
        // Qt emits valueChanged only when the value really changes, so neither the initial 0 nor a
        // repeated percentage is recorded.
        QObject::connect(bar, &QProgressBar::valueChanged, [&values](int v) { values.push_back(v); });
        return values;
    }

private slots:
    void initTestCase() {
        // Started first, because the two environment variables below take its address and its CA
        // file, and no window may be built before they are set.
        server_ = std::make_unique<tavolin_test::HttpsServer>();
        ::setenv("TAVOLIN_UPDATE_URL", server_->base_url().c_str(), 1);
        ::setenv("TAVOLIN_UPDATE_CA_FILE", server_->ca_file().c_str(), 1);

        // A small Windows program, about 1 MB so its download takes many chunks, signed by
        // the expected publisher under a test CA.
        pki_ = std::make_unique<tavolin_test::TempDir>("tavolin-upd-");
        // With a trailing slash, so file names can simply be appended in the commands.
        const std::string d = pki_->path().string() + "/";
        // volatile keeps the compiler from dropping the array, and the nonzero first element puts
        // it into the data section instead of .bss. So all 1 << 20 = 1048576 bytes really end up
        // in the file.
        std::ofstream(at("main.c")) << "static volatile char pad[1 << 20] = {1};\n"
                                       "int main(void) { return pad[12345]; }\n";
        // Marks the certificate as one for signing code and not as a CA. The section name is the
        // one passed to -extensions below.
        std::ofstream(at("ext.cnf")) << "[code_signing]\nbasicConstraints=critical,CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";
        // A cross compiler, since a real Windows program is needed for the signature while the
        // test itself runs on a POSIX system.
        QVERIFY(sh("x86_64-w64-mingw32-gcc -s -o " + d + "unsigned.exe " + d + "main.c"));
        // Self-signed root of the test chain. Its ca.pem is what the tests pass to the signature
        // check. -nodes leaves the key unencrypted, so no command waits for a passphrase.
        QVERIFY(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj '/CN=Update Test CA' -keyout " + d +
                   "ca.key -out " + d + "ca.pem -addext basicConstraints=critical,CA:TRUE"));
        // Gives only a key and a request. The next command makes the certificate from it with the
        // CA's key.
        QVERIFY(sh("openssl req -newkey rsa:2048 -nodes -keyout " + d + "pub.key -out " + d +
                   "pub.csr -subj '/C=DE/O=Korvandt GmbH/CN=Korvandt GmbH'"));
        QVERIFY(sh("openssl x509 -req -in " + d + "pub.csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -set_serial 0x4711 -out " + d + "pub.pem -days 7 -extfile " + d +
                   "ext.cnf -extensions code_signing"));
        // Writes a new file, so unsigned.exe stays unsigned for the tests that need a refusal.
        QVERIFY(sh("osslsigncode sign -certs " + d + "pub.pem -key " + d + "pub.key -n Tavolin -in " + d +
                   "unsigned.exe -out " + d + "signed.exe"));
        signed_exe_ = tavolin::read_file(at("signed.exe"));
        unsigned_exe_ = tavolin::read_file(at("unsigned.exe"));
        // The array alone is larger than this. A smaller file would arrive in too few pieces for
        // the progress checks to mean anything.
        QVERIFY(signed_exe_.size() > 1000000);
    }
    void init() {
        reset();
        // With 404 as the default, the start-up check of a test that sets no version opens
        // nothing.
        server_->set(VERSION_PATH, {404, "Not Found", "nicht da", true, {}});
        // The hooks of the previous test refer to its local variables, which no longer exist, so
        // they must be gone before the next window is built.
        gui::UpdateController::hooks() = {};
    }
    void cleanupTestCase() {
        gui::UpdateController::hooks() = {};
        server_.reset();
    }

    void manual_check_answers_every_outcome() {
        const auto n = server_->requests().size();
        Window w;
        settle(n);  // start-up: 404, silent
        QVERIFY(w.prompts->shown.empty());

        const Shown unavailable{Kind::Error, "Tavolin",
                                "Update-Prüfung nicht möglich (keine Verbindung oder Server nicht erreichbar)."};
        const Shown current{Kind::Info, "Tavolin", "Du verwendest bereits die aktuelle Version."};
        // The running version is 1.20. Parts compare as numbers, so "1.3" is older, since 3 is
        // less than 20, and " 1.20 " is equal once trimmed. A blank or missing version counts as
        // nothing new, but an answer that is no JSON object counts as unavailable.
        const struct {
            tavolin_test::HttpResponse answer;
            Shown expected;
        } cases[] = {
            {{404, "Not Found", "", true, {}}, unavailable},
            {json("{kein json"), unavailable},
            {json("[\"1.30\"]"), unavailable},
            {json(R"({"version": " 1.20 ", "notes": "x"})"), current},
            {json(R"({"version": "1.3"})"), current},
            {json(R"({"version": "   "})"), current},
            {json(R"({"notes": "ohne Version"})"), current},
        };
        for (const auto& c : cases) {
            // Emptied before the check starts, as the wait below expects exactly one box.
            w.prompts->shown.clear();
            server_->set(VERSION_PATH, c.answer);
            w.updates()->manualCheckForUpdate();
            QTRY_COMPARE_WITH_TIMEOUT(w.prompts->shown.size(), std::size_t(1), 10000);
            QCOMPARE(w.prompts->shown[0], c.expected);
            // None of these answers may open an offer.
            QVERIFY(!w.dialog("update_dialog"));
        }
        // The check asks past any cache.
        QCOMPARE(QString::fromStdString(server_->requests().back().header("Cache-Control")), QString("no-cache"));
    }

    // Presses while a check is going start nothing: one answer, one box, and the button is
    // off meanwhile.
    void one_manual_check_at_a_time() {
        const auto n = server_->requests().size();
        Window w;
        settle(n);
        // The button for the manual check sits in the help dialog, so that has to be open.
        w->showHelp();
        auto* button = w.dialog("help_dialog")->findChild<QPushButton*>("help_update_button");
        // Counted after the start-up check has settled, so the comparison below sees only the
        // manual ones.
        const auto before = server_->requests().size();
        // The calls follow each other without a return to the event loop here, so the second and
        // third come while the first check is still waiting for its answer.
        for (int i = 0; i < 3; ++i) w.updates()->manualCheckForUpdate();
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->text(), QString("Suche nach Updates …"));
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->shown.size(), std::size_t(1), 10000);
        // Leaves time for a surplus answer. Without the pause the next check could pass before a
        // second box had a chance to appear.
        QTest::qWait(300);
        QCOMPARE(w.prompts->shown.size(), std::size_t(1));
        // Three presses, one request: the extra ones are dropped and not queued.
        QCOMPARE(server_->requests().size(), before + 1);
        QVERIFY(button->isEnabled());
        QCOMPARE(button->text(), QString("Nach Updates suchen"));
        // Once answered, the next press checks again.
        w.updates()->manualCheckForUpdate();
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->shown.size(), std::size_t(2), 10000);
    }

    void newer_version_opens_the_offer() {
        // In the raw string \n is an escape for the JSON parser, which makes a real line break of
        // it, so the notes label must show two lines.
        server_->set(VERSION_PATH, json(R"({"version": "1.30", "notes": "Schnellere Suche.\nNeue Symbole."})"));
        const auto n = server_->requests().size();
        Window w;
        settle(n);
        // A QPointer, because the test later waits for the dialog's deletion and a plain pointer
        // would go on pointing at freed memory.
        QPointer<QDialog> dlg = w.dialog("update_dialog");
        QVERIFY(dlg && dlg->isVisible());
        QCOMPARE(dlg->windowTitle(), QString("Tavolin"));
        QCOMPARE(dlg->windowModality(), Qt::ApplicationModal);
        QCOMPARE(dlg->minimumSize(), dlg->maximumSize());  // not resizable
        QCOMPARE(label(dlg, "update_headline"), QString("Eine neue Version ist verfügbar: 1.30"));
        QVERIFY(label(dlg, "update_headline") != QString());
        QCOMPARE(dlg->findChild<QLabel*>("update_headline")->font().family(), QString("Segoe UI"));
        QVERIFY(dlg->findChild<QLabel*>("update_headline")->font().bold());
        QCOMPARE(label(dlg, "update_versions"), QString("Version: 1.20 -> 1.30"));
        // The server's text is never markup (an image there would be fetched, a link shown).
        for (const char* name : {"update_headline", "update_versions", "update_notes"})
            QCOMPARE(dlg->findChild<QLabel*>(name)->textFormat(), Qt::PlainText);
        QCOMPARE(label(dlg, "update_notes"), QString("Schnellere Suche.\nNeue Symbole."));
        auto* skip = button(dlg, "update_skip_button");
        auto* later = button(dlg, "update_later_button");
        auto* now = button(dlg, "update_now_button");
        QCOMPARE(skip->text(), QString("Diese Version überspringen"));
        QCOMPARE(later->text(), QString("Später"));
        QCOMPARE(now->text(), QString("Jetzt aktualisieren"));
        QVERIFY(skip->x() < later->x() && later->x() < now->x());

        // "Später" stores nothing.
        later->click();
        // Waits until the object is deleted and not just hidden, so a dialog kept alive after
        // closing would fail here.
        QTRY_VERIFY(!dlg);  // closed and gone
        QVERIFY(!app_settings::get_skipped_update_version());

        // Without notes there is no notes line; the close button works like "Später".
        server_->set(VERSION_PATH, json(R"({"version": "1.30", "notes": ""})"));
        // This window's start-up check is over, so the second offer has to be asked for by hand.
        w.updates()->manualCheckForUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(w.dialog("update_dialog"), 10000);
        dlg = w.dialog("update_dialog");
        QVERIFY(!dlg->findChild<QLabel*>("update_notes"));
        dlg->close();
        QTRY_VERIFY(!dlg);
        QVERIFY(!app_settings::get_skipped_update_version());
        // When a manual check finds a newer version the offer is the answer, with no message box
        // beside it.
        QVERIFY(w.prompts->shown.empty());
    }

    void skipped_version_is_silent_at_start_up_only() {
        server_->set(VERSION_PATH, json(R"({"version": "1.30"})"));
        {
            // Each block stands for one run of the program: its window is destroyed at the closing
            // brace, and only the stored setting reaches the next block.
            const auto n = server_->requests().size();
            Window w;
            settle(n);
            QVERIFY(w.dialog("update_dialog"));
            button(w.dialog("update_dialog"), "update_skip_button")->click();
            // Stored as soon as the button is pressed, before the dialog has gone.
            QCOMPARE(app_settings::get_skipped_update_version(), std::optional<std::string>("1.30"));
            QTRY_VERIFY(gone(w.dialog("update_dialog")));
        }
        {
            const auto n = server_->requests().size();
            Window w;
            settle(n);
            QVERIFY(!w.dialog("update_dialog"));
            QVERIFY(w.prompts->shown.empty());
            // The manual check offers it all the same.
            w.updates()->manualCheckForUpdate();
            QTRY_VERIFY_WITH_TIMEOUT(w.dialog("update_dialog"), 10000);
        }
        // The same version written differently, or a higher one, is offered again.
        for (const char* v : {"1.30.0", "1.31"}) {
            // The setting still holds "1.30" from the first block. It does not cover "1.30.0", so
            // skipping goes by how the version is written and not by its numeric value.
            server_->set(VERSION_PATH, json(std::string(R"({"version": ")") + v + "\"}"));
            const auto n = server_->requests().size();
            Window w;
            settle(n);
            QVERIFY(w.dialog("update_dialog"));
            QCOMPARE(label(w.dialog("update_dialog"), "update_headline"), QString("Eine neue Version ist verfügbar: ") + v);
        }
    }

    void signed_installer_is_downloaded_with_progress_and_handed_over() {
        server_->set(VERSION_PATH, json(R"({"version": "1.30"})"));
        server_->set(INSTALLER_PATH, {200, "OK", signed_exe_, true, {}});
        // The paths the hooks receive. Comparing both lists shows that the checked file is the one
        // handed over.
        std::vector<fs::path> verified, started;
        int exits = 0;
        const fs::path ca = at("ca.pem");
        // The real signature check, only with the test CA as root, because the certificate made in
        // initTestCase() belongs to no public one.
        gui::UpdateController::hooks().verify_installer = [&verified, ca](const fs::path& p) {
            verified.push_back(p);
            update_client::test_hooks::verify_installer_signature_with_ca(p, ca);
        };
        // Notes the path instead of starting the installer.
        gui::UpdateController::hooks().start_handoff = [&started](const fs::path& p) { started.push_back(p); };
        // Counts instead of ending the test process. Leaving the program is the last step of an
        // update, so the wait below watches this counter.
        gui::UpdateController::hooks().exit_program = [&exits]() { ++exits; };

        const auto n = server_->requests().size();
        Window w;
        settle(n);
        // Sets a size that can be recognised in the stored geometry at the end.
        w->resize(900, 650);
        QVERIFY(w.dialog("update_dialog"));
        button(w.dialog("update_dialog"), "update_now_button")->click();
        // Has to be there as soon as click() returns, before any part of the file has arrived.
        QPointer<QDialog> progress = w.dialog("update_progress_dialog");
        QVERIFY(progress && progress->isVisible());
        QCOMPARE(progress->windowTitle(), QString("Tavolin"));
        QCOMPARE(progress->windowModality(), Qt::ApplicationModal);
        auto* bar = progress->findChild<QProgressBar*>("update_progress_bar");
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
        QVERIFY(bar->width() >= 320);
        QVERIFY(progress->findChildren<QLabel*>().first()->text() == QString("Update wird heruntergeladen …"));
        std::vector<int> values;
        // Connected before the event loop runs again, so no step of the bar is missed.
        record_bar(progress, values);
        // A check that answers meanwhile offers nothing, and no second download starts.
        w.updates()->showUpdateDialog({"1.30", server_->base_url() + INSTALLER_PATH, ""});
        QVERIFY(!w.dialog("update_dialog"));
        w.updates()->downloadAndRunUpdate({"1.30", server_->base_url() + INSTALLER_PATH, ""});
        // Counts all progress dialogs below the window, so a second one would be noticed even if
        // it were hidden.
        QCOMPARE(w->findChildren<QDialog*>("update_progress_dialog").size(), 1);

        QTRY_COMPARE_WITH_TIMEOUT(exits, 1, 20000);
        // One verified file also shows that the second call above started no download.
        QCOMPARE(verified.size(), std::size_t(1));
        const fs::path dest = verified[0];
        QCOMPARE(started, std::vector<fs::path>{dest});
        // In a fresh folder of its own that only this user may enter, not under the shared name.
        QCOMPARE(dest.filename().string(), std::string("Tavolin_Setup.exe"));
        // The first parent is the folder made for this download, the second the temporary folder
        // itself.
        QCOMPARE(dest.parent_path().parent_path(), fs::temp_directory_path());
        // owner_all is 0700: the owner may read, write and enter, group and others nothing. The
        // mask cuts off special bits beyond 0777, and the casts give QCOMPARE numbers to print.
        QCOMPARE(static_cast<int>(fs::status(dest.parent_path()).permissions() & fs::perms::all),
                 static_cast<int>(fs::perms::owner_all));
        // The file stays after the hand-off, since the installer runs from it. When an update
        // fails, the folder is removed instead.
        QCOMPARE(tavolin::read_file(dest).size(), signed_exe_.size());
        QVERIFY(gone(progress));
        // The bar moved forward in steps and ended full.
        QVERIFY(values.size() >= 3);
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        QCOMPARE(values.back(), 100);
        // The window is still open here, so the size must have been stored by the update itself
        // before it left the program and not by closing the window. Only the first seven
        // characters, width and height, are compared.
        QCOMPARE(app_settings::get_saved_geometry().value_or("").substr(0, 7), std::string("900x650"));
        QVERIFY(w.prompts->shown.empty());
    }

    void without_content_length_the_bar_stays_at_zero_until_the_end() {
        // false leaves out the Content-Length, so the client cannot know how much is still to
        // come.
        server_->set("/eigen/setup.exe", {200, "OK", signed_exe_, false, {}});
        std::vector<fs::path> started;
        const fs::path ca = at("ca.pem");
        gui::UpdateController::hooks().verify_installer = [ca](const fs::path& p) {
            update_client::test_hooks::verify_installer_signature_with_ca(p, ca);
        };
        gui::UpdateController::hooks().start_handoff = [&started](const fs::path& p) { started.push_back(p); };
        gui::UpdateController::hooks().exit_program = []() {};
        const auto n = server_->requests().size();
        Window w;
        settle(n);
        // Called directly, without an offer, so the test can name its own download path.
        w.updates()->downloadAndRunUpdate({"1.30", server_->base_url() + "/eigen/setup.exe", ""});
        std::vector<int> values;
        record_bar(w.dialog("update_progress_dialog"), values);
        // Without a size the bytes read so far still show that the download moves.
        QPointer<QLabel> bytes = w.dialog("update_progress_dialog")->findChild<QLabel*>("update_progress_bytes");
        QVERIFY(bytes);
        QStringList seen;
        // Runs until the hand-off and keeps each text that differs from the one before, so seen
        // lists the steps the user could have read.
        while (started.empty() && seen.size() < 2000) {
            // The label is deleted together with the dialog, which can happen during qWait(), so
            // the pointer is tested in every round.
            if (bytes && !bytes->text().isEmpty() && (seen.isEmpty() || seen.back() != bytes->text()))
                seen << bytes->text();
            QTest::qWait(1);
        }
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), std::size_t(1), 20000);
        // One decimal with a comma, such as "0,4 MB". The texts are checked for their form alone,
        // as their number depends on timing.
        for (const QString& t : seen) QVERIFY2(QRegularExpression("^\\d+,\\d MB$").match(t).hasMatch(), qPrintable(t));
        // No change was signalled, so the bar kept its initial 0: without a total there is no
        // percentage to show.
        QVERIFY(values.empty());
    }

    void failed_downloads_and_checks_keep_the_program_running() {
        std::vector<fs::path> started;
        int exits = 0;
        // verify_installer is left unset here, so the first download goes through the real
        // signature check.
        gui::UpdateController::hooks().start_handoff = [&started](const fs::path& p) { started.push_back(p); };
        gui::UpdateController::hooks().exit_program = [&exits]() { ++exits; };
        server_->set("/unsigniert.exe", {200, "OK", unsigned_exe_, true, {}});
        const auto n = server_->requests().size();
        Window w;
        settle(n);
        // Taken before the first download, to show later that a refused installer leaves no folder
        // behind.
        const auto folders_before = update_folders();

        // Unsigned, through the real check: refused and deleted.
        w.updates()->downloadAndRunUpdate({"1.30", server_->base_url() + "/unsigniert.exe", ""});
        QPointer<QDialog> progress = w.dialog("update_progress_dialog");
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->shown.size(), std::size_t(1), 20000);
        QCOMPARE(w.prompts->shown[0],
                 (Shown{Kind::Error, "Tavolin", "Update-Download fehlgeschlagen:\nDas Installationsprogramm ist nicht signiert."}));
        QVERIFY(gone(progress));
        QCOMPARE(update_folders(), folders_before);

        // A download that fails: the error text on the second line.
        w.prompts->shown.clear();
        // Nothing was set for this path, so the server answers 404, and that number has to reach
        // the user's message.
        w.updates()->downloadAndRunUpdate({"1.30", server_->base_url() + "/fehlt.exe", ""});
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->shown.size(), std::size_t(1), 20000);
        QVERIFY(w.prompts->shown[0].text.startsWith("Update-Download fehlgeschlagen:\n"));
        QVERIFY(w.prompts->shown[0].text.contains("404"));

        // An installer that cannot be started: the program stays.
        w.prompts->shown.clear();
        // Accepts everything, so the unsigned program gets past the check and the only failure
        // left is the start.
        gui::UpdateController::hooks().verify_installer = [](const fs::path&) {};
        // Replaces the hook that records paths, so the empty started list below speaks for the two
        // downloads before. The exception's text must appear on the second line of the box.
        gui::UpdateController::hooks().start_handoff = [](const fs::path&) { throw tavolin::OSError("kein Prozess"); };
        w.updates()->downloadAndRunUpdate({"1.30", server_->base_url() + "/unsigniert.exe", ""});
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->shown.size(), std::size_t(1), 20000);
        QCOMPARE(w.prompts->shown[0], (Shown{Kind::Error, "Tavolin",
                                             "Das Installationsprogramm konnte nicht gestartet werden:\nkein Prozess"}));
        // exit_program may run only after a successful start, otherwise the user would be left
        // with neither the program nor the installer.
        QCOMPARE(exits, 0);
        QVERIFY(started.empty());
        QVERIFY(w->isVisible());
    }

    void only_the_verified_file_is_started() {
        // The installer is replaced after its check (as another program of the user could):
        // the hand-off refuses it.
        server_->set("/tausch.exe", {200, "OK", unsigned_exe_, true, {}});
        std::vector<fs::path> started;
        gui::UpdateController::hooks().verify_installer = [](const fs::path& p) {
            // In the same folder as the download, so the rename below stays within one file
            // system.
            const fs::path other = p.parent_path() / "anderes.exe";
            tavolin::write_file_replace(other, "MZ fremd");
            // Puts other content under the same path after the check has accepted the old one. The
            // hand-off can notice this only by comparing the file itself, not its name.
            fs::rename(other, p);
        };
        gui::UpdateController::hooks().start_handoff = [&started](const fs::path& p) { started.push_back(p); };
        gui::UpdateController::hooks().exit_program = []() {};
        const auto n = server_->requests().size();
        Window w;
        settle(n);
        const auto folders_before = update_folders();
        w.updates()->downloadAndRunUpdate({"1.30", server_->base_url() + "/tausch.exe", ""});
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->shown.size(), std::size_t(1), 20000);
        QCOMPARE(w.prompts->shown[0],
                 (Shown{Kind::Error, "Tavolin",
                        "Update-Download fehlgeschlagen:\nDie heruntergeladene Datei wurde nach der Prüfung verändert."}));
        QVERIFY(started.empty());
        // The folder is removed although the file in it is no longer the one that was downloaded.
        QCOMPARE(update_folders(), folders_before);
    }

    void progress_dialog_cannot_be_closed_while_downloading() {
        // A server that takes the request and never answers, until it goes away.
        auto silent = std::make_unique<tavolin_test::ScriptedImapServer>(
            std::vector<tavolin_test::ScriptStep>{{"", "", tavolin_test::ScriptStep::Then::Stall}}, "");
        const auto n = server_->requests().size();
        Window w;
        settle(n);
        w.updates()->downloadAndRunUpdate({"1.30", "https://localhost:" + std::to_string(silent->port()) + "/setup.exe", ""});
        QPointer<QDialog> progress = w.dialog("update_progress_dialog");
        // Lets the download get under way, so the attempts to close the dialog meet a request that
        // is waiting.
        QTest::qWait(200);
        // Tries both ways out of a QDialog: close() sends a close event, and Escape in the next
        // line calls reject().
        progress->close();
        QTest::keyClick(progress, Qt::Key_Escape);
        QVERIFY(progress && progress->isVisible());
        QVERIFY(!(progress->windowFlags() & Qt::WindowCloseButtonHint));
        if (const char* shots = std::getenv("TAVOLIN_SCREENSHOT_DIR")) {
            progress->grab().save(QString::fromUtf8(shots) + "/progress_dialog.png");
            w.updates()->showUpdateDialog({"1.30", "", "Schnellere Suche im Archiv und ein neues Symbol für Anhänge; "
                                                "die Prüfung großer Archive dauert nur noch halb so lange."});
            QTest::qWait(100);
            w.dialog("update_dialog")->grab().save(QString::fromUtf8(shots) + "/update_dialog.png");
            w.dialog("update_dialog")->close();
        }
        // Ends the connection and with it the wait for an answer. The failed download then has to
        // close the dialog that the user could not.
        silent.reset();
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->shown.size(), std::size_t(1), 40000);
        QVERIFY(w.prompts->shown[0].text.startsWith("Update-Download fehlgeschlagen:\n"));
        QVERIFY(gone(progress));
    }
};

// As in the program itself: a peer that went away must not end the process.
int main(int argc, char** argv) {
    // Writing to a connection the other side has closed raises SIGPIPE, which ends a process by
    // default. When it is ignored, the write returns an error that the code can handle.
    std::signal(SIGPIPE, SIG_IGN);
    // The fixture is set up in two steps, one before the QApplication exists and one after, so the
    // order of these lines matters.
    gui_test::prepare_environment();
    QApplication app(argc, argv);
    gui_test::after_application();
    UpdateTest tc;
    // qExec() returns nonzero when tests fail, which makes it the exit code the test runner needs.
    return QTest::qExec(&tc, argc, argv);
}
#include "update_test.moc"
