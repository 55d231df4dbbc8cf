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
#include "gui/archive_browser.hpp"
#include "gui/main_window.hpp"
#include "gui/run_controller.hpp"
#include "gui/settings_dialog.hpp"
#include "gui/ui_prompts.hpp"
#include "gui/update_controller.hpp"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTableView;

namespace gui_test {

namespace fs = std::filesystem;

// Private XDG folders, temp folder and program folder; call before QApplication exists.
void prepare_environment();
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

// The child of `root` with that object name; the test stops when there is none.
QObject* required_child(const QObject* root, const QString& name, const QMetaObject& type);
template <typename T>
T* child_of(const QObject* root, const QString& name) {
    return static_cast<T*>(required_child(root, name, T::staticMetaObject));
}

// A fresh main window with scripted prompts; its parts are found the way a user sees them:
// by their names, texts and states.
struct Window {
    std::shared_ptr<gui::ScriptedUiPrompts> prompts = std::make_shared<gui::ScriptedUiPrompts>();
    std::unique_ptr<gui::MainWindow> app;
    Window();
    ~Window();
    gui::MainWindow* operator->() { return app.get(); }

    gui::ArchiveBrowser* browser() const { return app->browser(); }
    gui::SettingsDialog* settings() const { return app->settings(); }
    gui::RunController* runs() const { return app->runs(); }
    gui::UpdateController* updates() const { return app->updates(); }

    template <typename T = QWidget>
    T* child(const QString& name) const {
        return child_of<T>(app.get(), name);
    }
    QLineEdit* edit(const QString& name) const;
    QPushButton* button(const QString& name) const;
    QCheckBox* check(const QString& name) const;
    QComboBox* combo(const QString& name) const;
    QLabel* label(const QString& name) const;
    QTableView* table() const;
    QListWidget* list() const;  // the settings dialog's profile list
    QPlainTextEdit* log() const;  // the settings dialog's log panel
    QString logText() const;
    // The open (visible) dialog of that name, or nullptr.
    QDialog* dialog(const QString& name) const;
};

// The entries of a combo box.
std::vector<std::string> items(const QComboBox* combo);

// Column texts of the result table, row by row.
std::vector<std::string> column(gui::MainWindow& app, int col);
std::vector<std::string> headings(gui::MainWindow& app);
void select_row(gui::MainWindow& app, int row);
// Waits until the search and the preview that the window reads on workers have arrived.
void settle(gui::MainWindow& app);
// Searches and waits for the answer.
void search(gui::MainWindow& app);

}  // namespace gui_test

#define TAVOLIN_GUI_TEST_MAIN(TestClass)          \
    int main(int argc, char** argv) {             \
        gui_test::prepare_environment();          \
        QApplication app(argc, argv);             \
        gui_test::after_application();            \
        TestClass tc;                             \
        return QTest::qExec(&tc, argc, argv);     \
    }
