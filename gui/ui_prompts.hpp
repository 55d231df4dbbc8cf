#pragma once
// Every message box, text prompt, file or folder chooser and shell open of the program goes
// through UiPrompts, so tests can script the answers and check the exact texts shown.
#include <QString>
#include <QUrl>

#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

class QWidget;

namespace gui {

class UiPrompts {
public:
    enum class Kind { Info, Warning, Error, Question };

    virtual ~UiPrompts() = default;

    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    // Yes/No question; true for "Ja". `default_no` makes "Nein" the answer of Return.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_no = false) = 0;
    // A question with two named answers; true for `accept`. The other one answers Return
    // and Escape, so nothing is done by a stray key.
    virtual bool ask_choice(QWidget* parent, const QString& title, const QString& text, const QString& accept,
                            const QString& reject) = 0;
    // A one-line text prompt; absent when cancelled. `masked` hides the typed characters.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial = {}, bool masked = false) = 0;
    // File choosers; absent when cancelled. An empty filter sets no file types.
    virtual std::optional<QString> choose_open_file(QWidget* parent, const QString& title,
                                                    const QString& start = {}, const QString& filter = {}) = 0;
    // Asks before an existing file is replaced.
    virtual std::optional<QString> choose_save_file(QWidget* parent, const QString& title,
                                                    const QString& suggested = {}, const QString& filter = {}) = 0;
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                                 const QString& start = {}) = 0;
    // Opens a file with the application associated with its type; false when that failed.
    virtual bool open_path(const std::filesystem::path& p) = 0;
    // Opens a web address in the default browser; false when that failed.
    virtual bool open_url(const QUrl& url) = 0;
};

// QMessageBox, QInputDialog, QFileDialog and QDesktopServices.
class QtUiPrompts : public UiPrompts {
public:
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    void show_warning(QWidget* parent, const QString& title, const QString& text) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_no = false) override;
    bool ask_choice(QWidget* parent, const QString& title, const QString& text, const QString& accept,
                    const QString& reject) override;
    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString& initial, bool masked) override;
    std::optional<QString> choose_open_file(QWidget* parent, const QString& title, const QString& start,
                                            const QString& filter) override;
    std::optional<QString> choose_save_file(QWidget* parent, const QString& title, const QString& suggested,
                                            const QString& filter) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start) override;
    bool open_path(const std::filesystem::path& p) override;
    bool open_url(const QUrl& url) override;
};

// For tests: answers come from queues filled beforehand, everything shown is recorded in
// order. An empty queue answers "No" / cancel.
class ScriptedUiPrompts : public UiPrompts {
public:
    struct Shown {
        Kind kind;
        QString title;
        QString text;
        bool operator==(const Shown&) const = default;
    };
    struct Chooser {
        QString what;  // "open", "save", "folder", "text"
        QString title;
        QString suggested;  // suggested name / start folder / initial text
    };

    std::vector<Shown> shown;
    std::vector<Chooser> choosers;
    std::vector<std::filesystem::path> opened_paths;
    std::vector<QUrl> opened_urls;
    std::vector<bool> yes_no_defaults_no;  // per question: was "Nein" the default
    std::vector<std::pair<QString, QString>> choice_buttons;  // per ask_choice: its two answers

    std::deque<bool> yes_no_answers;  // also the answers of ask_choice
    std::deque<std::optional<QString>> text_answers;
    std::deque<std::optional<QString>> file_answers;  // open, save and folder choosers
    bool open_succeeds = true;

    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    void show_warning(QWidget* parent, const QString& title, const QString& text) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_no = false) override;
    bool ask_choice(QWidget* parent, const QString& title, const QString& text, const QString& accept,
                    const QString& reject) override;
    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString& initial, bool masked) override;
    std::optional<QString> choose_open_file(QWidget* parent, const QString& title, const QString& start,
                                            const QString& filter) override;
    std::optional<QString> choose_save_file(QWidget* parent, const QString& title, const QString& suggested,
                                            const QString& filter) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start) override;
    bool open_path(const std::filesystem::path& p) override;
    bool open_url(const QUrl& url) override;

private:
    std::optional<QString> next_file();
};

}  // namespace gui
