/*
 * Gives window tests a private set of folders, builds mail profiles on disk and in the index, and
 * offers helpers that drive a window and read it back. prepare_environment fills the two path
 * globals on which later paths rest, so it runs before the QApplication exists; after_application
 * follows, and reset then empties profiles, archives and settings between tests. Test data goes
 * from make_profile through add_mails into the index that a Window searches. Searches and previews
 * arrive from workers, so the helpers that start one end in settle, which runs the event loop
 * until the browser is idle.
 */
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
#include <QMetaMethod>
#include <QSettings>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "tests/support/portable.hpp"

namespace gui_test {

namespace {
// Empty until prepare_environment runs. With an empty base, reset would delete a folder named
// archive below the working folder, so nothing here may be called earlier.
fs::path g_base;
// The offscreen platform's screens: a large primary one and a small one to its right.
fs::path g_screens;
// The second screen begins at x = 1920, exactly where the first ends, and its 1024 by 700 pixels
// match the main window size that layout tests set.
const char* const SCREENS_JSON =
    R"({"screens": [{"name": "Hauptbildschirm", "x": 0, "y": 0, "width": 1920, "height": 1080},)"
    R"( {"name": "Zweitbildschirm", "x": 1920, "y": 0, "width": 1024, "height": 700}]})";

// Qt splits the platform text at every colon, so under Windows the file must be named
// without a drive: it lies in the working folder until the application has read it.
std::string offscreen_platform() {
#ifdef _WIN32
    return "offscreen:configfile=" + tavolin::u8string(g_screens.filename());
#else
    return "offscreen:configfile=" + g_screens.string();
#endif
}
}  // namespace

// The QApplication constructor loads the platform named by QT_QPA_PLATFORM and reads the screens
// file, so a variable set after it would come too late.
void prepare_environment() {
    using tavolin_test::set_env;
    g_base = tavolin_test::make_unique_dir("tavolin_gui_test_");
    // Mode 0711: others may pass through the folder to a path they know, but can neither list nor
    // write it.
    fs::permissions(g_base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* sub : {"config", "runtime", "data", "tmp", "app", "archive"}) fs::create_directories(g_base / sub);
    // The XDG rules want the runtime folder open to its owner alone, and Qt warns about wider
    // permissions.
    fs::permissions(g_base / "runtime", fs::perms::owner_all);
    set_env("XDG_CONFIG_HOME", (g_base / "config").string());
    set_env("XDG_RUNTIME_DIR", (g_base / "runtime").string());
    set_env("XDG_DATA_HOME", (g_base / "data").string());
    set_env("TMPDIR", (g_base / "tmp").string());
    set_env("TAVOLIN_APP_DIR", (g_base / "app").string());
#ifdef _WIN32
    g_screens = fs::current_path() / (tavolin::u8string(g_base.filename()) + "-screens.json");
#else
    g_screens = g_base / "screens.json";
#endif
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // platform text names it.
    std::ofstream(g_screens) << SCREENS_JSON;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // An unset variable or a plain "offscreen" is replaced by the text with the screens file.
    // Another value, such as xcb, stays, and the tests then see that platform's own screens.
    if (!platform || std::string_view(platform) == "offscreen") set_env("QT_QPA_PLATFORM", offscreen_platform());
    if (!std::getenv("LC_ALL")) set_env("LC_ALL", "C.UTF-8");
#ifdef _WIN32
    // Without a console (ctest, Wine) QTest would write its report to the debugger log only.
    set_env("QT_FORCE_STDERR_LOGGING", "1");
    set_env("TMP", (g_base / "tmp").string());  // the system's temporary folder there
    set_env("TEMP", (g_base / "tmp").string());
    // The offscreen platform reads its fonts from one folder only: the system's fonts, or under
    // Wine (which keeps its own out of the prefix) the Linux fonts the tests use there too.
    if (!std::getenv("QT_QPA_FONTDIR")) {
        const char* windir = std::getenv("WINDIR");
        set_env("QT_QPA_FONTDIR", tavolin_test::under_wine() ? std::string("Z:\\usr\\share\\fonts\\truetype\\dejavu")
                                                              : std::string(windir ? windir : "C:\\Windows") + "\\Fonts");
    }
#endif
    // The program's own images, where it looks for them first.
    fs::copy(fs::path(TAVOLIN_SOURCE_DIR) / "assets", g_base / "app" / "assets", fs::copy_options::recursive);
}

// Returns an argument list with a closing null pointer, so the argc that belongs to it is size() -
// 1. The strings are not copied: argv must outlive the result. Under Windows it also puts the
// platform choice on the command line, from the path that prepare_environment has set.
std::vector<char*> qt_arguments(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
#ifdef _WIN32
    static char platform[] = "-platform";
    // Static because the returned pointers refer to this text after the function has returned, and
    // Qt keeps using argv as long as the application lives.
    static std::string offscreen_text = offscreen_platform();
    char* offscreen = offscreen_text.data();
    const bool named = std::any_of(args.begin(), args.end(), [](const char* a) { return std::strcmp(a, "-platform") == 0; });
    // The pair goes behind the program name, which must stay first: {t, -v2} becomes {t,
    // -platform, offscreen:configfile=..., -v2}. A -platform given by the caller wins.
    if (!named) args.insert(args.begin() + (args.empty() ? 0 : 1), {platform, offscreen});
#endif
    args.push_back(nullptr);
    return args;
}

// Turns --skip=a,b into its opposite, since QTest can only be told which functions to run: it
// collects the test functions, drops the skipped ones and appends the rest by name. Without a
// skipped name the arguments reach QTest as they came. Returns 2 before any test runs when a name
// is unknown or nothing is left.
int exec_tests(QObject& tc, int argc, char** argv) {
    static const std::string SKIP = "--skip=";
    std::vector<std::string> skip;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (!a.starts_with(SKIP)) {
            args.push_back(argv[i]);
            continue;
        }
        // For "--skip=a,,b" the search starts at 7 and finds commas at 8 and 9: "a" is taken, the
        // empty piece between them dropped, and the missing third comma is cut to the length 11,
        // which yields "b". Then from is 12 and the loop ends.
        std::size_t from = SKIP.size();
        while (from <= a.size()) {
            const std::size_t to = std::min(a.find(',', from), a.size());
            if (to > from) skip.push_back(a.substr(from, to - from));
            from = to + 1;
        }
    }
    static std::vector<std::string> run;
    if (!skip.empty()) {
        std::vector<std::string> all;
        const QMetaObject* mo = tc.metaObject();
        // Starting at methodOffset leaves out the slots inherited from QObject.
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            // QTest takes private slots without parameters as test functions; the fixed set-up
            // names and the _data functions below have the same form and must be sorted out by
            // name.
            if (m.methodType() != QMetaMethod::Slot || m.access() != QMetaMethod::Private || m.parameterCount() != 0)
                continue;
            const std::string name = m.name().toStdString();
            if (name == "initTestCase" || name == "cleanupTestCase" || name == "init" || name == "cleanup" ||
                name.ends_with("_data"))
                continue;
            all.push_back(name);
        }
        // A name that is not a test function would hide a renamed test from every run.
        for (const auto& name : skip) {
            if (std::find(all.begin(), all.end(), name) == all.end()) {
                std::fprintf(stderr, "--skip: keine Testfunktion %s\n", name.c_str());
                return 2;
            }
        }
        for (const auto& name : all)
            if (std::find(skip.begin(), skip.end(), name) == skip.end()) run.push_back(name);
        if (run.empty()) {
            std::fprintf(stderr, "--skip: keine Testfunktion bleibt übrig\n");
            return 2;
        }
        // The pointers are taken only once run has its final size, because growing the vector
        // would move the strings and leave earlier pointers dangling.
        for (auto& name : run) args.push_back(name.data());
    }
    args.push_back(nullptr);
    return QTest::qExec(&tc, static_cast<int>(args.size()) - 1, args.data());
}

void after_application() {
#ifdef _WIN32
    // With an error code a failed removal is ignored instead of throwing; the application has read
    // the file by now.
    std::error_code ec;
    fs::remove(g_screens, ec);
#endif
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
    // Writes the removal out at once, so a window built next does not start from old settings.
    s.sync();
}

fs::path archive_dir(const std::string& profile) { return g_base / "archive" / tavolin::u8path(profile); }

// The config points to the same folder that add_mails writes to, which ties the index rows to the
// profile. Calling it again for a name keeps the folders and replaces the config.
fs::path make_profile(const std::string& name) {
    const fs::path dir = gui::PROFILES_DIR() / tavolin::u8path(name);
    fs::create_directories(dir);
    fs::create_directories(archive_dir(name));
    nlohmann::ordered_json cfg = {{"target_dir", tavolin::u8string(archive_dir(name))}};
    tavolin::write_file_replace(dir / "config.json", cfg.dump(2));
    return dir;
}

std::vector<std::string> add_mails(const std::string& profile, const std::vector<Mail>& mails) {
    const fs::path dir = gui::PROFILES_DIR() / tavolin::u8path(profile);
    auto db = engine::_init_index_db(dir);
    std::vector<std::string> paths;
    int n = 0;
    for (const auto& m : mails) {
        // The number is the mail's position in the list, counted for mails with a file too: of
        // three mails where only the second has one, the others get ohne_datei/0.eml and
        // ohne_datei/2.eml. Each call starts at 0 again.
        fs::path p = archive_dir(profile) / tavolin::u8path(m.rel.empty() ? "ohne_datei/" + std::to_string(n) + ".eml" : m.rel);
        ++n;
        if (!m.rel.empty()) {
            fs::create_directories(p.parent_path());
            tavolin::write_file_replace(p, m.eml);
        }
        // A mail without a date is indexed without one, while a missing sender or recipient
        // becomes empty text.
        std::optional<engine::Date> d;
        if (m.date) d = tavolin::clock::parse_iso_date(*m.date);
        engine::index_mail(*db, p, m.contact, m.subject, m.sender.value_or(""), m.recipient.value_or(""), d,
                           m.has_attachments, m.sha256);
        paths.push_back(engine::path_text(p));
    }
    db->commit();
    return paths;
}

// Joins the parts by hand with the line ends mail needs (CRLF). Nothing is encoded or escaped, so
// a body or attachment must not contain a line starting with --XYZ, nor a file name a quotation
// mark.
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

// Searches all levels below root. The type check passes over objects that share the name but have
// another class, which is what allows child_of its static_cast.
QObject* required_child(const QObject* root, const QString& name, const QMetaObject& type) {
    for (QObject* o : root->findChildren<QObject*>(name))
        if (type.cast(o)) return o;
    qFatal("no %s named %s", type.className(), qPrintable(name));
}

Window::Window() {
    app = std::make_unique<gui::MainWindow>(prompts);
    // The window is not shown from here, so this relies on MainWindow showing itself.
    QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    settle(*app);  // the first search
}
Window::~Window() {
    // Lets running workers deliver their results before the window that receives them is
    // destroyed.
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

// Closed dialogs can remain as hidden children, so only a visible one counts. Unlike child, a miss
// gives nullptr, which lets tests poll for a dialog to open or close.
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

// Polls while handling events, which the workers' answers need to reach the window, and fails
// after 20 seconds.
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
    // Without clearing first, choosing the row that is already selected would change nothing and
    // start no new preview.
    t->selectionModel()->clearSelection();
    t->selectRow(row);
    settle(app);
}

}  // namespace gui_test
