#pragma once
// Shared set-up of the window tests: private folders, profiles with real index files and
// real .eml files, a fresh window with scripted prompts.
#include <QApplication>
#include <QTest>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app.hpp"
#include "gui/ui_prompts.hpp"
#include "tests/support/portable.hpp"

namespace gui_test {

namespace fs = std::filesystem;

// Private XDG folders, temp folder and program folder; call before QApplication exists.
void prepare_environment();
// The command line for QApplication and QTest, ending in a null entry. On Windows it names the
// offscreen platform unless it names one itself: the test's environment does not reach a
// process that Wine starts.
std::vector<char*> qt_arguments(int argc, char** argv);
// QTest::qExec, less the test functions named by "--skip=NAME,NAME" (every name must be one of
// tc's test functions): the Windows build leaves out those that need a server it cannot start.
int exec_tests(QObject& tc, int argc, char** argv);
// Fixes the program folders and creates Profiles; call once QApplication exists.
void after_application();
const fs::path& base_dir();

// Removes all profiles and all user settings.
void reset();

// A profile folder with a config.json whose target_dir lies in the test folder.
fs::path make_profile(const std::string& name);
fs::path archive_dir(const std::string& profile);

struct Mail {
    std::string rel = {};  // path below the profile's archive folder; "" = no file, a made-up path
    std::string contact = {};
    std::string subject = {};
    std::optional<std::string> sender = {};
    std::optional<std::string> recipient = {};
    std::optional<std::string> date = {};  // YYYY-MM-DD
    bool has_attachments = false;
    std::optional<std::string> sha256 = {};
    std::string eml = {};  // file content when rel is given
};
// Writes the files and the index rows (one transaction); returns the path texts.
std::vector<std::string> add_mails(const std::string& profile, const std::vector<Mail>& mails);

// A small MIME mail with a text body and the given attachments (name, content).
std::string make_eml(const std::string& subject, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& attachments = {});

struct Window {
    std::shared_ptr<gui::ScriptedUiPrompts> prompts = std::make_shared<gui::ScriptedUiPrompts>();
    std::unique_ptr<gui::App> app;
    Window();
    ~Window();
    gui::App* operator->() { return app.get(); }
};

// Column texts of the result table, row by row.
std::vector<std::string> column(gui::App& app, int col);
std::vector<std::string> headings(gui::App& app);
void select_row(gui::App& app, int row);
// Waits until the search and the preview that the window reads on workers have arrived.
void settle(gui::App& app);
// Searches and waits for the answer.
void search(gui::App& app);

}  // namespace gui_test

#define TAVOLIN_GUI_TEST_MAIN(TestClass)                          \
    int main(int argc, char** argv) {                             \
        gui_test::prepare_environment();                          \
        auto args = gui_test::qt_arguments(argc, argv);           \
        int qt_argc = static_cast<int>(args.size()) - 1;          \
        QApplication app(qt_argc, args.data());                   \
        gui_test::after_application();                           \
        TestClass tc;                                             \
        return gui_test::exec_tests(tc, qt_argc, args.data());    \
    }
