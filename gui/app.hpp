#pragma once
// The main window of the desktop program. Its operations are grouped in files by concern:
// shell.cpp (frame, theme, help, close), archive_browser.cpp (search, table, preview),
// browser_actions.cpp (refresh, open, integrity, restore, attachments), settings_dialog.cpp,
// runs.cpp and update.cpp.
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "update_client/update_client.hpp"
#include "gui/ui_prompts.hpp"
#include "profile_transfer/profile_transfer.hpp"

class QAbstractButton;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPoint;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableView;
class QTimer;

namespace gui {

namespace fs = std::filesystem;

inline constexpr const char* APP_TITLE = "Tavolin";
inline constexpr const char* APP_VERSION = "1.20";
inline constexpr const char* KORVANDT_BLUE = "#004265";
inline constexpr const char* STATUSBAR_BG = "#e8edf1";
inline constexpr const char* STATUSBAR_BG_DARK = "#333333";
inline constexpr const char* TEXT_BG_DARK = "#282828";
inline constexpr const char* TEXT_FG_DARK = "#e6e6e6";
inline constexpr const char* UI_THEME_LIGHT = "flatly";
inline constexpr const char* UI_THEME_DARK = "darkly";
inline constexpr const char* HINT_COLOR = "#888";
// Opened by a click on the maker's logo in the help dialog.
inline constexpr const char* MAKER_WEBSITE_URL = "https://www.korvandt.de";
inline constexpr const char* ALL_PROFILES = "Alle Postfächer";
inline constexpr const char* DEFAULT_GEOMETRY = "980x720";

// ---- program folders ---------------------------------------------------------------------
// APP_DIR is the executable's folder; TAVOLIN_APP_DIR overrides it (tests, demo).
// RESOURCE_DIR is APP_DIR when the assets lie there, else the executable's folder when they
// lie there, else the installed data folder.
void init_program_folders();
const fs::path& APP_DIR();
const fs::path& RESOURCE_DIR();
fs::path PROFILES_DIR();
fs::path ASSETS_DIR();
// Creates PROFILES_DIR (only its last level); throws the OS error kinds.
void create_profiles_dir();

// The German message of an error, for message boxes: its own text, without the kind frame
// that error_detail() adds for activity lines.
QString user_message(const std::exception& e);
QString user_message(std::exception_ptr e);

// Qt's own German texts (file dialogs, standard buttons, context menus). Looked for in
// "translations" beside the program, then in Qt's folder; false when neither has them.
bool install_german_qt_translation();

// Keeps a fixed-size dialog at least as wide as its title needs in the frame's title bar.
void reserve_title_width(QBoxLayout* layout, const QString& title);

// ---- theme -------------------------------------------------------------------------------
// Fusion with the palette and a small stylesheet of "flatly" (light) or "darkly" (dark).
void apply_theme(bool dark);
bool theme_is_dark();
// The colour of the keyboard focus frame in the current theme.
const char* theme_focus_color();

// "WxH+X+Y" with signed offsets; parses what _startup_geometry returns.
struct Geometry {
    int width = 980;
    int height = 720;
    std::optional<int> x, y;
};
Geometry parse_geometry(const QString& text);
QString format_geometry(int width, int height, int x, int y);

// A search result row with the profile it came from.
struct ResultRow : engine::SearchRow {
    std::string profile;
};

struct ColumnSpec {
    const char* id;
    const char* heading;
    const char* sort_key;
    int width;
};

// Verdict text and colour for the integrity label.
struct IntegrityVerdict {
    QString text;
    QString color;
};
IntegrityVerdict integrity_verdict(const engine::CheckResult& r);

// The final status text of an index refresh.
struct RefreshTotals {
    long long scanned = 0;
    long long processed = 0;
    long long removed = 0;
};
QString refresh_message(const RefreshTotals& totals, const std::vector<std::string>& failures);

class ResultsModel;
class BrowserWorker;
class RunController;

class App : public QMainWindow {
    Q_OBJECT

public:
    explicit App(std::shared_ptr<UiPrompts> prompts = nullptr, QWidget* parent = nullptr);
    ~App() override;

    static const std::vector<ColumnSpec> _COLUMNS;

    UiPrompts& prompts() { return *prompts_; }

    // Runs fn on the UI thread later; dropped when the window is gone by then. Callable from
    // any thread (workers keep a QPointer made on the UI thread and never dereference it).
    static void post_to(const QPointer<App>& target, std::function<void(App&)> fn);

    // ---- shell ---------------------------------------------------------------------------
    QString _startup_geometry() const;
    void _on_close();
    void _save_window_geometry() noexcept;
    void _build_ui();
    void _build_header();
    void _build_statusbar();
    void _toggle_dark_mode();
    void _apply_manual_theme_colors();
    void _center_over_parent(QWidget* dlg);
    void _show_help();

    // ---- archive browser -----------------------------------------------------------------
    void _build_archive_view();
    std::vector<std::string> _all_profile_names() const;
    void _refresh_archive_profile_combo();
    void _search_archive_clicked();
    void _reset_search_filters();
    static std::optional<engine::Date> _parse_filter_date(const std::string& value);
    void _sort_results(const std::string& column);
    void _render_results();
    void _on_result_selected();
    void _clear_preview();
    void _save_column_widths() noexcept;
    // A search or a preview is still being read on a worker thread.
    bool browser_busy() const;

    // ---- browser actions -----------------------------------------------------------------
    void _rebuild_index_clicked();
    void _open_original_mail();
    void _check_integrity_selected();
    void _restore_selected_to_mailbox();
    void _show_restore_dialog(const fs::path& profile_dir, const fs::path& path, const QString& subject,
                              const QString& default_folder, const std::vector<std::string>& folders);
    void _open_selected_attachment();
    void _save_selected_attachment();

    // ---- settings dialog -----------------------------------------------------------------
    void _build_settings_dialog();
    void _open_settings();
    void _fit_settings_dialog();
    void _log(const QString& msg);
    void _refresh_profile_list(const std::optional<std::string>& select = std::nullopt);
    int _row_entry(QWidget* parent, int row, const QString& label, const std::string& key, const QString& show = {},
                   const QString& hint = {});
    void _on_select_profile();
    void _load_profile(const std::string& name);
    void _new_profile();
    // Creates Profiles/<name>; false (with the error box shown) when it exists or fails.
    bool _create_profile_folder(const std::string& name);
    void _delete_profile();
    void _show_profile_context_menu(const QPoint& pos);
    void _duplicate_selected_profile();
    std::optional<fs::path> _profile_dir();
    engine::Config _collect_config();
    bool _validate_fields();
    bool _save_profile();
    std::optional<std::string> _get_password_for_test(const fs::path& folder);
    void _list_folders();
    void _browse_target_dir();
    // the form as text and switches, and back
    profile_transfer::ProfileForm _form_values() const;
    void _fill_form(const profile_transfer::ProfileForm& form);
    // export and import
    void _export_profile();
    void _import_profile();
    // sign-in rows (password or OAuth 2.0)
    int _build_sign_in_rows(QWidget* form, int row);  // -> next free row
    std::vector<QWidget*> _grid_row_widgets(QWidget* form, int from, int to);
    QString _auth_choice() const;  // "password", "microsoft", "google", "custom"
    void _update_sign_in_rows();
    void _set_auth_vars(const engine::Config& cfg);
    void _refresh_sign_in_status();
    void _add_auth_settings(engine::Config& record);
    bool _validate_sign_in_fields();
    void _sign_in();
    QComboBox* auth_choice = nullptr;
    QPushButton* sign_in_button = nullptr;
    QLabel* sign_in_status_var = nullptr;
    std::shared_ptr<std::atomic<bool>> sign_in_cancel;  // set while a sign-in runs
    std::map<std::string, std::vector<QWidget*>> auth_rows;
    std::vector<QWidget*> password_rows;
    // online rows
    int _build_online_rows(QWidget* form, int row);  // -> next free row
    void _on_online_target_toggle();
    void _on_online_type_changed();
    void _update_online_target_fields_visibility();
    void _refresh_online_cloud_status();
    void _connect_online_cloud();
    void _set_online_target_vars(const engine::Config& cfg);
    bool _validate_online_fields();
    bool _save_online_target(const fs::path& folder);

    // form variables keyed by configuration key (plus password, online_webserver_password)
    std::map<std::string, QLineEdit*> vars;
    // the form's switches: empty_trash_after_move, local_target_enabled, online_target_enabled,
    // delete_after_years_enabled
    std::map<std::string, QCheckBox*> bool_vars;
    QString online_target_type_var = QStringLiteral("google_drive");  // the service key, kept as stored
    QMenu* _profile_context_menu = nullptr;
    QPushButton* new_profile_button = nullptr;
    QPushButton* delete_profile_button = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* import_button = nullptr;
    QPushButton* list_folders_button = nullptr;
    QPushButton* browse_target_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* run_preview_button = nullptr;
    QPushButton* run_now_button = nullptr;
    QCheckBox* auto_interval_var = nullptr;
    QLineEdit* auto_interval_minutes_var = nullptr;
    QComboBox* online_type_combo = nullptr;  // shows online_type_display_var
    QWidget* online_type_row = nullptr;
    QWidget* online_webdav_frame = nullptr;
    QWidget* online_cloud_frame = nullptr;
    QPushButton* online_connect_button = nullptr;
    QLabel* online_cloud_status_var = nullptr;

    // ---- runs and automatic interval -----------------------------------------------------
    void _start_auto_interval_timer();
    void _cancel_auto_interval_timer();
    void _preview_run();
    void _run_now();
    void _on_auto_interval_toggle();
    void _on_auto_interval_minutes_changed();
    void _run_engine(bool dry_run);
    void _auto_interval_tick();
    void _run_all_profiles_auto();  // starts the automatic run on a worker thread
    // The runs in progress: progress bar, "Abbrechen", and the close of the window meanwhile.
    RunController& run_controller();
    QWidget* _build_run_progress_row(QWidget* parent);
    void _cancel_runs();
    void _update_run_widgets();
    // False while a run goes on: the user chose to let it run, or it is stopping first.
    bool _may_close_during_runs();
    RunController* _runs = nullptr;
    QString _last_run_status;
    bool _close_after_runs = false;  // the window closes as soon as the runs have stopped
    QLabel* run_progress_label = nullptr;
    QProgressBar* run_progress_bar = nullptr;
    QPushButton* run_cancel_button = nullptr;
    // Milliseconds per interval minute (60000); tests shorten it.
    static void set_interval_minute_ms(int ms);
    static int interval_minute_ms();
    // Profile folders with a run started here that has not ended yet (UI thread only).
    std::set<std::string> _manual_runs_in_progress;

    // ---- update check --------------------------------------------------------------------
    void _background_update_check(bool manual);  // on a worker thread
    void _manual_check_for_update();
    void _end_manual_update_check();  // its answer has arrived
    bool _manual_update_check_running = false;
    void _show_update_dialog(const update_client::UpdateInfo& info);
    void _download_and_run_update(const update_client::UpdateInfo& info);
    void _launch_installer_and_exit(QDialog* dlg, const fs::path& installer_path);
    // Seams for tests; empty functions mean the real ones.
    struct UpdateHooks {
        std::function<void(const fs::path&)> verify_installer;  // throws on a bad signature
        std::function<void(const fs::path&)> start_handoff;
        std::function<void(App&)> exit_program;
    };
    static UpdateHooks& update_hooks();
    QPointer<QDialog> _update_dialog;    // the open update dialog, if any
    QPointer<QDialog> _progress_dialog;  // the open download progress dialog, if any

    // ---- shared state --------------------------------------------------------------------
    bool dark_mode = false;
    std::optional<std::string> current_profile;
    bool auto_interval_enabled = false;
    QString auto_interval_minutes_text;
    bool _minutes_error_shown = false;  // the error box takes the focus: no second check meanwhile
    QTimer* _auto_interval_after_id = nullptr;  // pending interval tick
    // An automatic run is in progress; shared with its worker, which may outlive the window.
    std::shared_ptr<std::atomic<bool>> _auto_interval_running = std::make_shared<std::atomic<bool>>(false);

    std::vector<ResultRow> _current_results;
    std::string _sort_column = "date";
    bool _sort_reverse = true;
    std::optional<ResultRow> _selected_result;
    std::vector<std::string> _current_attachments;

    // ---- widgets -------------------------------------------------------------------------
    QFrame* header = nullptr;
    QFrame* statusbar = nullptr;
    QPushButton* settings_button = nullptr;
    QAbstractButton* dark_mode_switch = nullptr;
    QPushButton* help_button = nullptr;

    QDialog* _settings_dialog = nullptr;
    QListWidget* listbox = nullptr;
    QPlainTextEdit* output = nullptr;

    QComboBox* archive_profile_combo = nullptr;
    QPushButton* rebuild_index_button = nullptr;
    QLabel* archive_status_label = nullptr;
    std::map<std::string, QLineEdit*> search_vars;  // contact, email, subject, fulltext, date_from, date_to
    QCheckBox* only_attachments_check = nullptr;
    QCheckBox* attachment_text_check = nullptr;  // full text also in attachment text
    QPushButton* search_button = nullptr;
    QPushButton* reset_button = nullptr;
    QLabel* search_tip_label = nullptr;
    QSplitter* results_split = nullptr;
    QTableView* results_table = nullptr;
    ResultsModel* results_model = nullptr;
    BrowserWorker* browser_worker = nullptr;
    QLabel* preview_header = nullptr;
    QLabel* preview_meta = nullptr;
    QPlainTextEdit* preview_text = nullptr;
    QComboBox* attachment_combo = nullptr;
    QPushButton* attachment_open_button = nullptr;
    QPushButton* attachment_save_button = nullptr;
    QPushButton* open_mail_button = nullptr;
    QPushButton* integrity_button = nullptr;
    QPushButton* restore_button = nullptr;
    QLabel* integrity_label = nullptr;

    QPointer<QDialog> _restore_dialog;  // the open restore dialog, if any
    QPointer<QDialog> _help_dialog;     // the open help dialog, if any

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    fs::path profile_dir_of(const std::string& name) const;
    void shell_open(const fs::path& p);
    void set_preview_text(const QString& text);

    std::shared_ptr<UiPrompts> prompts_;
    bool closed_ = false;
};

}  // namespace gui
