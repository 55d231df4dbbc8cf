#include "gui_fixture.hpp"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSettings>
#include <QTableView>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"

namespace gui_test {

namespace {
fs::path g_base;
}

void prepare_environment() {
    char tmpl[] = "/tmp/tavolin_gui_test_XXXXXX";
    g_base = mkdtemp(tmpl);
    fs::permissions(g_base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* sub : {"config", "runtime", "data", "tmp", "app", "archive"}) fs::create_directories(g_base / sub);
    fs::permissions(g_base / "runtime", fs::perms::owner_all);
    setenv("XDG_CONFIG_HOME", (g_base / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g_base / "runtime").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_base / "data").c_str(), 1);
    setenv("TMPDIR", (g_base / "tmp").c_str(), 1);
    setenv("TAVOLIN_APP_DIR", (g_base / "app").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LC_ALL", "C.UTF-8", 0);
    // The program's own images, where it looks for them first.
    fs::copy(fs::path(TAVOLIN_SOURCE_DIR) / "assets", g_base / "app" / "assets", fs::copy_options::recursive);
}

void after_application() {
    gui::init_program_folders();
    gui::create_profiles_dir();
}

const fs::path& base_dir() { return g_base; }

void reset() {
    fs::remove_all(gui::PROFILES_DIR());
    fs::create_directories(gui::PROFILES_DIR());
    fs::remove_all(g_base / "archive");
    fs::create_directories(g_base / "archive");
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "Korvandt", "Tavolin");
    s.clear();
    s.sync();
}

fs::path archive_dir(const std::string& profile) { return g_base / "archive" / profile; }

fs::path make_profile(const std::string& name) {
    const fs::path dir = gui::PROFILES_DIR() / name;
    fs::create_directories(dir);
    fs::create_directories(archive_dir(name));
    nlohmann::ordered_json cfg = {{"target_dir", tavolin::u8string(archive_dir(name))}};
    tavolin::write_file_replace(dir / "config.json", cfg.dump(2));
    return dir;
}

std::vector<std::string> add_mails(const std::string& profile, const std::vector<Mail>& mails) {
    const fs::path dir = gui::PROFILES_DIR() / profile;
    auto db = engine::_init_index_db(dir);
    std::vector<std::string> paths;
    int n = 0;
    for (const auto& m : mails) {
        fs::path p = archive_dir(profile) / (m.rel.empty() ? "ohne_datei/" + std::to_string(n) + ".eml" : m.rel);
        ++n;
        if (!m.rel.empty()) {
            fs::create_directories(p.parent_path());
            tavolin::write_file_replace(p, m.eml);
        }
        std::optional<engine::Date> d;
        if (m.date) d = tavolin::clock::parse_iso_date(*m.date);
        engine::index_mail(*db, p, m.contact, m.subject, m.sender.value_or(""), m.recipient.value_or(""), d,
                           m.has_attachments, m.sha256);
        paths.push_back(engine::path_text(p));
    }
    db->commit();
    return paths;
}

std::string make_eml(const std::string& subject, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& attachments) {
    std::string s = "From: Anna Alt <anna@example.org>\r\nTo: Bernd Bau <bernd@example.org>\r\nSubject: " + subject +
                    "\r\nDate: Mon, 06 Jan 2020 10:00:00 +0100\r\nMIME-Version: 1.0\r\n";
    if (attachments.empty()) {
        s += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n";
        return s;
    }
    s += "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n";
    for (const auto& [name, content] : attachments) {
        s += "--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
             "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + content + "\r\n";
    }
    s += "--XYZ--\r\n";
    return s;
}

QObject* required_child(const QObject* root, const QString& name, const QMetaObject& type) {
    for (QObject* o : root->findChildren<QObject*>(name))
        if (type.cast(o)) return o;
    qFatal("no %s named %s", type.className(), qPrintable(name));
}

Window::Window() {
    app = std::make_unique<gui::MainWindow>(prompts);
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    settle(*app);  // the first search
}
Window::~Window() {
    if (app) settle(*app);
    app.reset();
}

QLineEdit* Window::edit(const QString& name) const { return child<QLineEdit>(name); }
QPushButton* Window::button(const QString& name) const { return child<QPushButton>(name); }
QCheckBox* Window::check(const QString& name) const { return child<QCheckBox>(name); }
QComboBox* Window::combo(const QString& name) const { return child<QComboBox>(name); }
QLabel* Window::label(const QString& name) const { return child<QLabel>(name); }
QTableView* Window::table() const { return child<QTableView>("results_table"); }
QListWidget* Window::list() const { return child<QListWidget>("listbox"); }
QPlainTextEdit* Window::log() const { return child<QPlainTextEdit>("output"); }
QString Window::logText() const { return log()->toPlainText(); }

QDialog* Window::dialog(const QString& name) const {
    for (QDialog* d : app->findChildren<QDialog*>(name))
        if (d->isVisible()) return d;
    return nullptr;
}

std::vector<std::string> items(const QComboBox* combo) {
    std::vector<std::string> out;
    for (int i = 0; i < combo->count(); ++i) out.push_back(combo->itemText(i).toStdString());
    return out;
}

static QTableView* results_of(gui::MainWindow& app) { return child_of<QTableView>(&app, "results_table"); }

void settle(gui::MainWindow& app) { QTRY_VERIFY_WITH_TIMEOUT(!app.browser()->busy(), 20000); }

void search(gui::MainWindow& app) {
    app.browser()->searchArchive();
    settle(app);
}

std::vector<std::string> column(gui::MainWindow& app, int col) {
    std::vector<std::string> out;
    auto* m = results_of(app)->model();
    for (int r = 0; r < m->rowCount(); ++r) out.push_back(m->index(r, col).data().toString().toStdString());
    return out;
}

std::vector<std::string> headings(gui::MainWindow& app) {
    std::vector<std::string> out;
    auto* m = results_of(app)->model();
    for (int c = 0; c < m->columnCount(); ++c)
        out.push_back(m->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().toStdString());
    return out;
}

void select_row(gui::MainWindow& app, int row) {
    QTableView* t = results_of(app);
    t->selectionModel()->clearSelection();
    t->selectRow(row);
    settle(app);
}

}  // namespace gui_test
