// The online-target rows of the settings dialog: switch, service, WebDAV fields or the cloud
// sign-in, and their steps in validating and saving. The switch stays disabled while
// engine::ONLINE_TARGET_SETTINGS_ENABLED is false; everything behind it works regardless.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <system_error>
#include <thread>

#include "cloud_sync/cloud_sync.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "gui/post.hpp"
#include "gui/settings_dialog.hpp"

namespace gui {

namespace {

// The key is what online_target_type_ holds and what the code compares; the label is what the user
// sees. Labels must differ from each other, because a choice is translated back by its label.
struct OnlineType {
    const char* key;
    const char* label;
};
// The order here is the order in the selection list. A new entry also needs a branch in
// connectOnlineCloud and in the visibility and validation steps, which treat everything but
// "webserver" as a cloud service.
constexpr std::array<OnlineType, 3> ONLINE_TARGET_TYPES{{
    {"google_drive", "Google Drive"},
    {"onedrive", "OneDrive"},
    {"webserver", "Eigener Webserver"},
}};

std::optional<QString> ONLINE_TARGET_TYPE_TO_LABEL(const QString& key) {
    for (const auto& t : ONLINE_TARGET_TYPES)
        if (key == QLatin1String(t.key)) return QString::fromUtf8(t.label);
    return std::nullopt;
}
// Compares with the same UTF-8 conversion that filled the selection list, so a label taken from
// there is found again.
std::optional<QString> ONLINE_TARGET_LABEL_TO_TYPE(const QString& label) {
    for (const auto& t : ONLINE_TARGET_TYPES)
        if (label == QString::fromUtf8(t.label)) return QString::fromUtf8(t.key);
    return std::nullopt;
}

// The service as the user reads it: its label, or the key itself when it is unknown.
QString service_name(const QString& key) { return ONLINE_TARGET_TYPE_TO_LABEL(key).value_or(key); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// The cheap tests come first: without a folder, or with one that is not a directory, the answer is
// false and cloud_sync is not asked.
bool connected(const std::optional<fs::path>& folder) {
    if (!folder) return false;
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return false;
    try {
        return cloud_sync::is_connected(*folder);
    } catch (const std::exception&) {
        return false;  // no rclone, or it failed: not connected either way
    }
}

}  // namespace

// The form must already have a QGridLayout, since the cast is unchecked. Returns the next free
// row: starting at 5, the switch takes 5, the service 6 and both sub-forms share 7, so the result
// is 8.
int SettingsDialog::buildOnlineRows(QWidget* form, int row) {
    auto* grid = static_cast<QGridLayout*>(form->layout());

    auto* sw = new QCheckBox(QStringLiteral("Zielordner (online) aktivieren (in Arbeit …)"), form);
    sw->setObjectName("online_target_enabled");
    sw->setContentsMargins(0, 2, 0, 2);
    sw->setEnabled(engine::ONLINE_TARGET_SETTINGS_ENABLED);
    // The other methods look the switch up with at(), which throws when the entry is missing, so
    // it must be registered before any of them runs.
    switches_["online_target_enabled"] = sw;
    // toggled also fires when code changes the state, which is why setOnlineTargetVars blocks the
    // signal.
    connect(sw, &QCheckBox::toggled, this, [this] { updateOnlineTargetFieldsVisibility(); });
    grid->addWidget(sw, row++, 0, 1, 2, Qt::AlignLeft);

    auto* type_label = new QLabel(QStringLiteral("Online-Dienst"), form);
    grid->addWidget(type_label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    online_type_combo_ = new QComboBox(form);
    online_type_combo_->setObjectName("online_type_combo");
    online_type_combo_->setEditable(false);
    for (const auto& t : ONLINE_TARGET_TYPES) online_type_combo_->addItem(QString::fromUtf8(t.label));
    online_type_combo_->setMinimumContentsLength(24);
    online_type_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    online_type_combo_->setEnabled(false);
    // textActivated fires for a choice by the user and not for setCurrentText, so loading a
    // profile does not come through here.
    connect(online_type_combo_, &QComboBox::textActivated, this, [this] { onOnlineTypeChanged(); });
    grid->addWidget(online_type_combo_, row++, 1, Qt::AlignLeft);

    // WebDAV sub-form.
    online_webdav_frame_ = new QWidget(form);
    online_webdav_frame_->setObjectName("online_webdav_frame");
    {
        auto* g = new QGridLayout(online_webdav_frame_);
        g->setContentsMargins(0, 0, 0, 6);
        g->setVerticalSpacing(4);
        // Takes over the outer grid's spacing so that the gap between label and field matches the
        // rest of the form.
        g->setHorizontalSpacing(grid->horizontalSpacing());
        g->setColumnStretch(1, 1);
        // Each key serves twice, as the object name and as the entry in fields_, by which loading,
        // validating and saving find the input. Renaming one here means renaming it there too.
        const struct {
            const char* label;
            const char* key;
            bool masked;
        } rows[] = {{"Link (URL)", "online_webserver_url", false},
                    {"Benutzername", "online_webserver_username", false},
                    {"Passwort", "online_webserver_password", true}};
        int r = 0;
        for (const auto& fr : rows) {
            g->addWidget(new QLabel(QString::fromUtf8(fr.label), online_webdav_frame_), r, 0, Qt::AlignLeft);
            auto* e = new QLineEdit(online_webdav_frame_);
            e->setObjectName(fr.key);
            if (fr.masked) e->setEchoMode(QLineEdit::Password);
            fields_[fr.key] = e;
            g->addWidget(e, r++, 1);
        }
        auto* hint = new QLabel(QStringLiteral("Leer lassen, um das gespeicherte Passwort zu behalten."),
                                online_webdav_frame_);
        hint->setWordWrap(true);
        hint->setFixedWidth(400);
        hint->setStyleSheet(QStringLiteral("color: %1;").arg(HINT_COLOR));
        g->addWidget(hint, r, 1, Qt::AlignLeft);
    }
    // Both sub-forms start hidden because they lie in the same grid cells.
    // updateOnlineTargetFieldsVisibility hides one before it shows the other.
    online_webdav_frame_->hide();
    grid->addWidget(online_webdav_frame_, row, 0, 1, 2);

    // Cloud sub-form, in the same row.
    online_cloud_frame_ = new QWidget(form);
    online_cloud_frame_->setObjectName("online_cloud_frame");
    {
        auto* h = new QHBoxLayout(online_cloud_frame_);
        h->setContentsMargins(0, 0, 0, 6);
        h->setSpacing(8);
        auto* online_connect_button = new QPushButton(QStringLiteral("Verbinden…"), online_cloud_frame_);
        online_connect_button->setObjectName("online_connect_button");
        // Without this, Return in one of the dialog's text fields could press the button and start
        // a sign-in.
        online_connect_button->setAutoDefault(false);
        connect(online_connect_button, &QPushButton::clicked, this, [this] { connectOnlineCloud(); });
        h->addWidget(online_connect_button);
        online_cloud_status_ = new QLabel(QStringLiteral("Nicht verbunden"), online_cloud_frame_);
        // The text can contain an unknown service key taken from a profile, which must not be read
        // as markup.
        online_cloud_status_->setTextFormat(Qt::PlainText);
        online_cloud_status_->setObjectName("online_cloud_status_var");
        h->addWidget(online_cloud_status_);
        h->addStretch(1);
    }
    online_cloud_frame_->hide();
    grid->addWidget(online_cloud_frame_, row, 0, 1, 2, Qt::AlignLeft);
    return row + 1;
}


// Translates the chosen label back to its key before the fields are switched, since the visibility
// depends on online_target_type_ and not on the list. A label without a key counts as Google
// Drive.
void SettingsDialog::onOnlineTypeChanged() {
    online_target_type_ =
        ONLINE_TARGET_LABEL_TO_TYPE(online_type_combo_->currentText()).value_or(QStringLiteral("google_drive"));
    updateOnlineTargetFieldsVisibility();
}

// Brings the sub-forms in line with the switch and the type: switch off shows neither, "webserver"
// shows the WebDAV fields, anything else the sign-in. It can be called repeatedly, and must be
// called after either value changes with signals blocked.
void SettingsDialog::updateOnlineTargetFieldsVisibility() {
    const bool on = switches_.at("online_target_enabled")->isChecked();
    // Not editable either way: a choice from the list only.
    online_type_combo_->setEnabled(on);
    if (!on) {
        online_webdav_frame_->hide();
        online_cloud_frame_->hide();
        return;
    }
    if (online_target_type_ == QStringLiteral("webserver")) {
        online_cloud_frame_->hide();
        online_webdav_frame_->show();
        return;
    }
    online_webdav_frame_->hide();
    online_cloud_frame_->show();
    refreshOnlineCloudStatus();
}

// With no profile selected the folder stays empty, which connected() reports as not connected.
void SettingsDialog::refreshOnlineCloudStatus() {
    std::optional<fs::path> folder;
    if (current_profile_) folder = profile_dir_of(*current_profile_);
    online_cloud_status_->setText(connected(folder) ? QStringLiteral("Verbunden") : QStringLiteral("Nicht verbunden"));
}

void SettingsDialog::connectOnlineCloud() {
    const auto folder = profileDir();
    // The sign-in is made for one profile's folder; without it nothing starts and the status keeps
    // its text.
    if (!folder) return;
    const QString key = online_target_type_;
    const QString service = service_name(key);
    online_cloud_status_->setText(QStringLiteral("Verbinde mit %1 - Browser öffnet sich ...").arg(service));
    // The sign-in can outlast the dialog. The guarded pointer is made here and passed to post_to,
    // so the worker itself never uses the dialog directly.
    const QPointer<SettingsDialog> self(this);
    // The worker gets copies of the folder, the service name and the choice of service, so
    // selecting another profile or service meanwhile does not change a sign-in under way. Every
    // key other than "onedrive" signs in to Google Drive.
    std::thread([self, dir = *folder, onedrive = key == QStringLiteral("onedrive"), service] {
        try {
            if (onedrive)
                cloud_sync::authorize_onedrive(dir);
            else
                cloud_sync::authorize_google_drive(dir);
        } catch (const std::exception& e) {
            // Besides the connector's own errors, anything else ends the sign-in the same way
            // rather than ending the program.
            const QString text = dynamic_cast<const cloud_sync::CloudSyncError*>(&e)
                                     ? QString::fromStdString(e.what())
                                     : user_message(e);
            // The message is copied into the callback because the exception no longer exists once
            // the posted call runs.
            post_to(self, [text](SettingsDialog& d) {
                d.online_cloud_status_->setText(QStringLiteral("Nicht verbunden"));
                d.prompts_->show_error(&d, QStringLiteral("Verbindung fehlgeschlagen"), text);
            });
            return;
        }
        // Reached when the authorization returned without throwing; the failure path above has
        // already left the thread.
        post_to(self, [service](SettingsDialog& d) {
            d.online_cloud_status_->setText(QStringLiteral("Verbunden"));
            d.log(QStringLiteral("Mit %1 verbunden.").arg(service));
        });
    }).detach();
}

// Fills the rows from a loaded or imported configuration. Signals stay blocked while the values
// change, and one call at the end updates the visibility with all of them in place.
void SettingsDialog::setOnlineTargetVars(const engine::Config& cfg) {
    const auto form = profile_transfer::form_from_config(cfg);
    auto* sw = switches_.at("online_target_enabled");
    {
        // A toggled signal here would update the fields while online_target_type_ still belongs to
        // the previous profile.
        const QSignalBlocker block(sw);
        sw->setChecked(false);  // never on after loading or importing
    }
    // An unknown type is kept as it is, while the list falls back to Google Drive; messages then
    // name the raw key.
    online_target_type_ = q(form.online_target_type);
    {
        const QSignalBlocker block(online_type_combo_);
        online_type_combo_->setCurrentText(
            ONLINE_TARGET_TYPE_TO_LABEL(online_target_type_).value_or(QStringLiteral("Google Drive")));
    }
    fields_.at("online_webserver_url")->setText(q(form.online_webserver_url));
    fields_.at("online_webserver_username")->setText(q(form.online_webserver_username));
    // The stored password is not shown. Clearing also drops one typed for the previous profile,
    // which would otherwise be saved into this one.
    fields_.at("online_webserver_password")->clear();
    updateOnlineTargetFieldsVisibility();
}

// Shows a message for the first problem found and returns false. It does not look at the switch,
// so the caller decides whether the online target needs checking. A missing WebDAV password is
// left to saveOnlineTarget, which can look for a stored one.
bool SettingsDialog::validateOnlineFields() {
    const QString key = online_target_type_;
    if (key == QStringLiteral("webserver")) {
        // Trimmed as in saveOnlineTarget, so an entry of blanks counts as empty here and cannot
        // reach the connection setup.
        if (fields_.at("online_webserver_url")->text().trimmed().isEmpty()) {
            prompts_->show_error(this, QStringLiteral("Ungültige Eingabe"),
                                 QStringLiteral("Bitte einen Link (URL) für den eigenen Webserver eingeben."));
            return false;
        }
        if (fields_.at("online_webserver_username")->text().trimmed().isEmpty()) {
            prompts_->show_error(this, QStringLiteral("Ungültige Eingabe"),
                                 QStringLiteral("Bitte einen Benutzernamen für den eigenen Webserver eingeben."));
            return false;
        }
        return true;
    }
    std::optional<fs::path> folder;
    if (current_profile_) folder = profile_dir_of(*current_profile_);
    // A profile not yet selected has no folder and therefore fails here as not connected.
    if (!connected(folder)) {
        prompts_->show_error(this, QStringLiteral("Nicht verbunden"),
                             QStringLiteral("Bitte zuerst über 'Verbinden…' mit %1 verbinden, bevor das Profil "
                                            "gespeichert wird.")
                                 .arg(service_name(key)));
        return false;
    }
    return true;
}

// Saves the WebDAV target in two steps: the password is settled first, newly typed or already
// stored, and then goes into the connection setup with the address and user name. Each false
// return follows a message to the user, so the caller need not add one.
bool SettingsDialog::saveOnlineTarget(const fs::path& folder) {
    QLineEdit* pw_field = fields_.at("online_webserver_password");
    // Unlike the address and the user name, the password is not trimmed: blanks at its ends may
    // belong to it.
    const std::string typed = pw_field->text().toStdString();
    std::string password;
    try {
        if (!typed.empty()) {
            tavolin::write_file_replace(folder / "online_cred.bin", dpapi::protect(typed), true);
            // Cleared after the file is written. If encrypting or writing throws, the typed
            // password stays in the field for another try.
            pw_field->clear();
            log(QStringLiteral("Online-Passwort gespeichert."));
            password = typed;
        } else {
            std::error_code ec;
            // An empty field means "keep the stored one", which needs a file from an earlier save.
            // A file that cannot be checked counts as missing.
            if (!fs::exists(folder / "online_cred.bin", ec)) {
                prompts_->show_warning(
                    this, QStringLiteral("Kein Online-Passwort"),
                    QStringLiteral("Bitte ein Passwort für den eigenen Webserver eingeben, bevor das Profil "
                                   "gespeichert wird."));
                return false;
            }
            password = engine::load_online_password(folder).value_or(std::string());
        }
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Online-Passwort konnte nicht verarbeitet werden:\n%1")
                                 .arg(user_message(e)));
        return false;
    }
    try {
        // A failure here leaves the password file in place, so the user can correct the address
        // and save again with the password field empty.
        cloud_sync::configure_webdav(folder, fields_.at("online_webserver_url")->text().trimmed().toStdString(),
                                     fields_.at("online_webserver_username")->text().trimmed().toStdString(), password);
    } catch (const cloud_sync::CloudSyncError& e) {
        // This handler must stand before the general one, which would catch the connector's errors
        // as well. Their text is shown as it is; other errors go through user_message.
        prompts_->show_error(this, QStringLiteral("Online-Ziel"),
                             QStringLiteral("WebDAV-Verbindung konnte nicht eingerichtet werden: %1").arg(q(e.what())));
        return false;
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Online-Ziel"),
                             QStringLiteral("WebDAV-Verbindung konnte nicht eingerichtet werden: %1")
                                 .arg(user_message(e)));
        return false;
    }
    return true;
}

}  // namespace gui
