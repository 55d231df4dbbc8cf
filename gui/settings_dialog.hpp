#pragma once
// The profile settings dialog: the profile list, the form with its validation and saving, the
// sign-in and online-target rows, export and import, the runs started by hand, the switch and
// period of the automatic interval, and the log panel. Built once, hidden, with the main
// window; closing it only hides it.
#include <QDialog>
#include <QPointer>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app.hpp"
#include "profile_transfer/profile_transfer.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPoint;
class QPushButton;

namespace gui {

class RunController;

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(std::shared_ptr<UiPrompts> prompts, RunController* runs, QWidget* parent);
    ~SettingsDialog() override;

    // Fills the profile list anew; `select`, when it is a profile, is selected and loaded.
    void refreshProfileList(const std::optional<std::string>& select = std::nullopt);
    const std::optional<std::string>& currentProfile() const { return current_profile_; }
    // Validates and stores the form into the current profile; false (reported) when it did not.
    bool saveProfile();
    // The online service key of the form ("google_drive", "onedrive", "webserver", or one read
    // from a file that is kept as it was).
    const QString& onlineTargetType() const { return online_target_type_; }
    void applyThemeColors(bool dark);

public slots:
    // Shows the dialog at its content's size (within the main window), in front.
    void openDialog();
    // Adds a line to the log panel.
    void log(const QString& msg);

signals:
    // A profile was created, deleted or duplicated: the list of profiles changed.
    void profilesChanged();

private:
    // ---- building
    void buildDialog();
    void fitToWindow();
    void fitHintsToForm();
    int rowEntry(QWidget* parent, int row, const QString& label, const std::string& key, const QString& show = {},
                 const QString& hint = {});
    std::vector<QWidget*> gridRowWidgets(QWidget* form, int from, int to);
    QWidget* buildButtonRow(QWidget* form);

    // ---- profiles
    void onSelectProfile();
    void loadProfile(const std::string& name);
    void newProfile();
    bool createProfileFolder(const std::string& name);
    void deleteProfile();
    void showProfileContextMenu(const QPoint& pos);
    void duplicateSelectedProfile();
    std::optional<fs::path> profileDir();

    // ---- the form
    profile_transfer::ProfileForm formValues() const;
    void fillForm(const profile_transfer::ProfileForm& form);
    engine::Config collectConfig();
    bool validateFields();
    std::optional<std::string> passwordForTest(const fs::path& folder);
    void listFolders();
    void browseTargetDir();

    // ---- export and import
    void exportProfile();
    void importProfile();

    // ---- sign-in rows (password or OAuth 2.0)
    int buildSignInRows(QWidget* form, int row);  // -> next free row
    QString authChoice() const;  // "password", "microsoft", "google", "custom"
    void updateSignInRows();
    void setAuthVars(const engine::Config& cfg);
    void refreshSignInStatus();
    void addAuthSettings(engine::Config& record);
    bool validateSignInFields();
    void signIn();

    // ---- online rows
    int buildOnlineRows(QWidget* form, int row);  // -> next free row
    void onOnlineTypeChanged();
    void updateOnlineTargetFieldsVisibility();
    void refreshOnlineCloudStatus();
    void connectOnlineCloud();
    void setOnlineTargetVars(const engine::Config& cfg);
    bool validateOnlineFields();
    bool saveOnlineTarget(const fs::path& folder);

    // ---- runs by hand and the automatic interval
    void runEngine(bool dry_run);
    void onAutoIntervalToggle();
    void onAutoIntervalMinutesChanged();

    std::shared_ptr<UiPrompts> prompts_;
    RunController* runs_;
    std::optional<std::string> current_profile_;

    // form fields keyed by configuration key (plus password, online_webserver_password)
    std::map<std::string, QLineEdit*> fields_;
    // the form's switches: empty_trash_after_move, local_target_enabled, online_target_enabled,
    // delete_after_years_enabled
    std::map<std::string, QCheckBox*> switches_;
    QString online_target_type_ = QStringLiteral("google_drive");  // the service key, kept as stored

    QListWidget* profile_list_ = nullptr;
    QMenu* profile_context_menu_ = nullptr;
    QPlainTextEdit* output_ = nullptr;
    QPushButton* run_preview_button_ = nullptr;
    QPushButton* run_now_button_ = nullptr;
    QCheckBox* auto_interval_switch_ = nullptr;
    QLineEdit* auto_interval_minutes_ = nullptr;
    bool minutes_error_shown_ = false;  // the error box takes the focus: no second check meanwhile

    QComboBox* auth_choice_ = nullptr;
    QPushButton* sign_in_button_ = nullptr;
    QLabel* sign_in_status_ = nullptr;
    std::shared_ptr<std::atomic<bool>> sign_in_cancel_;  // set while a sign-in runs
    std::map<std::string, std::vector<QWidget*>> auth_rows_;
    std::vector<QWidget*> password_rows_;

    QComboBox* online_type_combo_ = nullptr;
    QWidget* online_webdav_frame_ = nullptr;
    QWidget* online_cloud_frame_ = nullptr;
    QLabel* online_cloud_status_ = nullptr;
};

}  // namespace gui
