// Screenshots of the window at work: a private Dovecot with 1500 mails, a real run started
// from the settings dialog, and the scenes around it (a search during the run, the focus
// frame on a button, the German file dialog, the question when closing). Grabs the whole
// screen, window manager frames included. A look at the program, not a test.
//
//   TAVOLIN_APP_DIR=<empty folder> tavolin_live_shots <output folder> <name> light|dark
#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_settings/app_settings.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "gui/archive_browser.hpp"
#include "gui/main_window.hpp"
#include "gui/run_controller.hpp"
#include "gui/settings_dialog.hpp"
#include "tests/support/dovecot.hpp"

namespace fs = std::filesystem;

namespace {

const char* const CONTACTS[][2] = {
    {"Stadtwerke Lomberg", "service@stadtwerke-lomberg.example"}, {"AOK Nordwest", "post@aok.example"},
    {"Jörg Übelacker", "joerg@uebelacker.example"},               {"Hausverwaltung Ost", "hv@ost.example"},
    {"Zahnarztpraxis Dr. Kämmerer", "praxis@kaemmerer.example"},  {"Buchhandlung Seitenweise", "info@seitenweise.example"},
};
const char* const SUBJECTS[] = {"Rechnung", "Terminbestätigung", "Re: Angebot Renovierung", "Ihre Bestellung",
                                "Nebenkostenabrechnung", "Einladung zum Gespräch"};

std::string mail(int i) {
    const auto& c = CONTACTS[i % 6];
    char date[64];
    std::snprintf(date, sizeof date, "Mon, %02d Mar 2023 10:%02d:00 +0100", 1 + i % 28, i % 60);
    return std::string("From: ") + c[0] + " <" + c[1] + ">\r\nTo: Petra Brandt <petra@brandt.example>\r\nSubject: " +
           SUBJECTS[i % 6] + " Nr. " + std::to_string(1000 + i) + "\r\nDate: " + date + "\r\nMessage-ID: <m" +
           std::to_string(i) + "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\nGuten Tag,\r\n\r\nanbei die Unterlagen zu Vorgang " +
           std::to_string(1000 + i) + ".\r\n\r\nMit freundlichen Grüßen\r\n";
}

QString g_out, g_name;

// A TCP relay in front of the server that holds back each answer a little, so that a run of
// 1500 mails lasts long enough to be looked at. TLS passes through it unchanged.
class SlowRelay {
public:
    SlowRelay(int target_port, int delay_ms) : target_(target_port), delay_ms_(delay_ms) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0)
            std::abort();
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] { accept_loop(); }).detach();
    }
    int port() const { return port_; }

private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::thread([=] { pump(client, server, 0); }).detach();
            std::thread([=, this] { pump(server, client, delay_ms_); }).detach();
        }
    }
    static void pump(int from, int to, int delay_ms) {
        char buf[16384];
        for (;;) {
            // Held back answers come in small pieces: about 40 KB a second.
            const ssize_t n = ::recv(from, buf, delay_ms ? 1024 : sizeof buf, 0);
            if (n <= 0) break;
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) return;
                off += w;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    int target_, delay_ms_, listener_ = -1, port_ = 0;
};

void shot(const char* scene) {
    QTest::qWait(400);
    const QString path = QStringLiteral("%1/%2_%3.png").arg(g_out, g_name, QString::fromUtf8(scene));
    if (!QGuiApplication::primaryScreen()->grabWindow(0).save(path)) std::fprintf(stderr, "nicht gespeichert: %s\n", qPrintable(path));
    std::printf("%s\n", qPrintable(path));
}

bool wait_for(const std::function<bool()>& done, int ms = 60000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) return true;
        QTest::qWait(50);
    }
    return done();
}

// Grabs the screen once the modal dialog that `open` shows is up, then closes it.
void shot_of_modal(const char* scene, const std::function<void()>& open, const QString& close_button = {}) {
    QTimer::singleShot(900, [scene, close_button] {
        shot(scene);
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && !close_button.isEmpty()) {
            for (QAbstractButton* b : box->buttons())
                if (b->text() == close_button) b->click();
            return;
        }
        modal->close();
    });
    open();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    if (argc < 4 || !std::getenv("TAVOLIN_APP_DIR")) {
        std::fprintf(stderr, "Aufruf: TAVOLIN_APP_DIR=<leerer Ordner> tavolin_live_shots <Ausgabeordner> <Name> light|dark\n");
        return 1;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    g_name = QString::fromLocal8Bit(argv[2]);
    gui::init_program_folders();
    gui::create_profiles_dir();

    auto owned_server = std::make_unique<tavolin_test::Dovecot>();
    tavolin_test::Dovecot& server = *owned_server;
    server.add_user("petra", "geheim");
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    // An archive from an earlier run, straight to the server; this run goes through the relay.
    const fs::path profile = gui::PROFILES_DIR() / "Büro";
    tavolin_test::make_profile(profile, server, "petra", "geheim");
    std::vector<tavolin_test::Dovecot::Seed> seeds;
    for (int i = 0; i < 120; ++i) seeds.push_back({mail(i), "01-Mar-2023 10:00:00 +0000", {}});
    server.append_many("petra", "INBOX", seeds);
    engine::run(profile);
    static SlowRelay relay(server.port(), 25);
    auto cfg = nlohmann::ordered_json::parse(tavolin::read_file(profile / "config.json"));
    cfg["imap_port"] = relay.port();
    tavolin::write_file_replace(profile / "config.json", cfg.dump(2));
    seeds.clear();
    for (int i = 120; i < 1620; ++i) seeds.push_back({mail(i), "01-Mar-2023 10:00:00 +0000", {}});
    server.append_many("petra", "INBOX", seeds);

    app_settings::save_dark_mode(std::string(argv[3]) == "dark");
    gui::install_german_qt_translation();
    auto prompts = std::make_shared<gui::QtUiPrompts>();
    gui::RunController::setReportIntervalMs(100);
    gui::MainWindow app(prompts);
    app.showMaximized();
    QTest::qWait(800);

    // A run by hand, from the settings dialog.
    gui::SettingsDialog* settings = app.settings();
    settings->openDialog();
    settings->refreshProfileList(std::string("Büro"));
    QTest::qWait(300);
    settings->findChild<QPushButton*>("run_now_button")->click();
    auto* bar = settings->findChild<QProgressBar*>("run_progress_bar");
    wait_for([bar] { return bar->maximum() == 1500 && bar->value() >= 200; });
    shot("run_progress");

    // The browser searching while the run goes on.
    settings->hide();
    app.activateWindow();
    app.findChild<QLineEdit*>("search_subject")->setText("Rechnung");
    app.findChild<QPushButton*>("search_button")->click();
    wait_for([&] { return !app.browser()->busy(); });
    app.findChild<QTableView*>("results_table")->selectRow(0);
    wait_for([&] { return !app.browser()->busy(); });
    shot("search_during_run");

    // The focus frame on a push button, reached by Tab.
    auto* to = app.findChild<QLineEdit*>("search_date_to");
    to->setFocus(Qt::TabFocusReason);
    QTest::qWait(100);
    QTest::keyClick(to, Qt::Key_Tab);                            // the check box
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);   // "Suchen"
    shot("focus_on_button");

    // The file dialog as the program opens it, in German.
    shot_of_modal("file_dialog", [&] { prompts->choose_save_file(&app, QStringLiteral("Anhang speichern"), QStringLiteral("Abrechnung.pdf"), QString()); });

    // Closing the window while the run goes on asks first; the run goes on.
    shot_of_modal("close_prompt", [&] { app.close(); }, QStringLiteral("Weiterlaufen lassen"));

    app.runs()->cancel();
    wait_for([&] { return !app.runs()->busy(); });
    owned_server.reset();  // the server stops with the program, which ends without tearing down the window
    std::fflush(nullptr);
    std::_Exit(0);
}
