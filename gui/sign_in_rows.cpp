// The sign-in rows of the settings dialog: password or OAuth 2.0 (Microsoft 365, Google, another
// provider), the registration's fields, the "Anmelden …" button and the status line. The
// sign-in itself runs on a worker thread; the browser opens through the prompts seam.
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/sign_in.hpp"
#include "gui/post.hpp"
#include "gui/settings_dialog.hpp"

namespace gui {

namespace {

// Lets the user choose between a password and OAuth 2.0 and runs the browser sign-in. One table of
// rows drives building, showing, filling, saving and checking the fields, so these steps stay in
// agreement. buildSignInRows() has to run first, since the others use its widgets; setAuthVars()
// carries a stored configuration into them and addAuthSettings() carries them back. signIn() saves
// the form, loads the result from disk and gives a copy to a worker thread, which reaches the
// dialog only through post_to(). A non-null sign_in_cancel_ marks a sign-in in progress.
QString q(const std::string& s) { return QString::fromStdString(s); }

struct AuthRow {
    const char* label;
    // Serves as configuration key and as the index into fields_ and auth_rows_.
    const char* key;
    bool masked;
    const char* hint;
    // Separated by spaces; each word must equal the data of an entry in the choice box.
    const char* providers;  // the choices that show the row
};
// The order here is the order on the form. Microsoft shows client ID and tenant, Google client ID
// and secret, and a custom provider everything but the tenant.
const AuthRow AUTH_ROWS[] = {
    {"Client-ID", "oauth_client_id", false,
     "Die Anwendungs-ID (Client-ID) der eigenen App-Registrierung beim Anbieter (siehe Handbuch).",
     "microsoft google custom"},
    {"Mandant", "oauth_tenant", false,
     "„common“ für jedes Konto, sonst die Domäne oder Verzeichnis-ID der Organisation.", "microsoft"},
    {"Client-Geheimnis", "oauth_client_secret", true, "Nur wenn die Registrierung eines ausgibt (Google: Desktop-App).",
     "google custom"},
    {"Autorisierungs-URL", "oauth_authorize_url", false, "", "custom"},
    {"Token-URL", "oauth_token_url", false, "", "custom"},
    {"Geräte-URL (optional)", "oauth_device_url", false, "", "custom"},
    {"Scope", "oauth_scope", false, "", "custom"},
};

// Compares whole words. No row lists "password", so that choice hides them all.
bool shows(const AuthRow& r, const QString& choice) {
    return QString::fromLatin1(r.providers).split(' ').contains(choice);
}

}  // namespace

// Covers the rows from `from` up to but not including `to`, and skips empty cells. A widget
// spanning both columns is listed twice, which does not matter for setVisible(). The form's layout
// must be a grid, as the cast is unchecked.
std::vector<QWidget*> SettingsDialog::gridRowWidgets(QWidget* form, int from, int to) {
    auto* grid = static_cast<QGridLayout*>(form->layout());
    std::vector<QWidget*> out;
    for (int r = from; r < to; ++r)
        for (int c = 0; c < 2; ++c)
            if (auto* item = grid->itemAtPosition(r, c); item && item->widget()) out.push_back(item->widget());
    return out;
}

int SettingsDialog::buildSignInRows(QWidget* form, int row) {
    auto* grid = static_cast<QGridLayout*>(form->layout());
    grid->addWidget(new QLabel(QStringLiteral("Anmeldung"), form), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* holder = new QWidget(form);
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(8);
    auth_choice_ = new QComboBox(holder);
    auth_choice_->setObjectName("auth_choice");
    // The second argument is what authChoice() returns and what is stored as oauth_provider; the
    // visible text can change freely, the data cannot.
    auth_choice_->addItem(QStringLiteral("Passwort"), QStringLiteral("password"));
    auth_choice_->addItem(QStringLiteral("Microsoft 365"), QStringLiteral("microsoft"));
    auth_choice_->addItem(QStringLiteral("Google"), QStringLiteral("google"));
    auth_choice_->addItem(QStringLiteral("Anderer Anbieter"), QStringLiteral("custom"));
    h->addWidget(auth_choice_);
    sign_in_button_ = new QPushButton(QStringLiteral("Anmelden …"), holder);
    sign_in_button_->setObjectName("sign_in_button");
    // Otherwise Enter in one of the dialog's fields could press this button.
    sign_in_button_->setAutoDefault(false);
    h->addWidget(sign_in_button_);
    sign_in_status_ = new QLabel(QStringLiteral("Nicht angemeldet"), holder);
    sign_in_status_->setObjectName("sign_in_status_var");
    h->addWidget(sign_in_status_);
    h->addStretch(1);
    grid->addWidget(holder, row++, 1);
    // Connected only after the entries are added: the first addItem() moves the index from -1 to 0
    // and would call updateSignInRows() before the button exists.
    connect(auth_choice_, &QComboBox::currentIndexChanged, this, [this] { updateSignInRows(); });
    connect(sign_in_button_, &QPushButton::clicked, this, [this] { signIn(); });

    for (const AuthRow& ar : AUTH_ROWS) {
        // An entry may take more than one grid row, so everything between the old and the new row
        // number is collected and shown or hidden together.
        const int first = row;
        row = rowEntry(form, row, QString::fromUtf8(ar.label), ar.key, ar.masked ? QStringLiteral("*") : QString(),
                         QString::fromUtf8(ar.hint));
        auth_rows_[ar.key] = gridRowWidgets(form, first, row);
    }
    return row;
}

QString SettingsDialog::authChoice() const {
    // Before the rows are built the answer is "password".
    return auth_choice_ ? auth_choice_->currentData().toString() : QStringLiteral("password");
}

// Only visibility changes; text typed for one provider is still there after switching away and
// back.
void SettingsDialog::updateSignInRows() {
    const QString choice = authChoice();
    const bool oauth = choice != QStringLiteral("password");
    for (const AuthRow& ar : AUTH_ROWS)
        for (QWidget* w : auth_rows_[ar.key]) w->setVisible(shows(ar, choice));
    for (QWidget* w : password_rows_) w->setVisible(!oauth);
    sign_in_button_->setVisible(oauth);
    sign_in_status_->setVisible(oauth);
}

void SettingsDialog::setAuthVars(const engine::Config& cfg) {
    const QString choice = engine::uses_oauth(cfg) ? q(engine::auth_setting(cfg, "oauth_provider")) : QStringLiteral("password");
    const int index = auth_choice_->findData(choice);
    // A provider the box does not have gives -1 and falls back to the password entry.
    auth_choice_->setCurrentIndex(index < 0 ? 0 : index);
    for (const AuthRow& ar : AUTH_ROWS) fields_.at(ar.key)->setText(q(engine::auth_setting(cfg, ar.key)));
    // Needed although the box has a handler: setCurrentIndex() sends no signal when the index
    // stays the same.
    updateSignInRows();
    refreshSignInStatus();
}

void SettingsDialog::refreshSignInStatus() {
    std::optional<std::string> account;
    if (current_profile_) account = engine::signed_in_account(profile_dir_of(*current_profile_));
    if (!account) {
        sign_in_status_->setText(QStringLiteral("Nicht angemeldet"));
        return;
    }
    // An empty account means signed in without a known name, so the form's user name stands in.
    // That field should therefore be filled before this runs.
    const QString who = account->empty() ? fields_.at("username")->text().trimmed() : q(*account);
    sign_in_status_->setText(QStringLiteral("Angemeldet als %1").arg(who));
}

void SettingsDialog::addAuthSettings(engine::Config& record) {
    const QString choice = authChoice();
    if (choice == QStringLiteral("password")) return;  // a password profile keeps its fifteen keys
    record["auth_method"] = "oauth2";
    record["oauth_provider"] = choice.toStdString();
    // Text left in hidden fields is not stored: with Google chosen, a tenant typed earlier for
    // Microsoft is left out.
    for (const AuthRow& ar : AUTH_ROWS)
        if (shows(ar, choice)) record[ar.key] = fields_.at(ar.key)->text().trimmed().toStdString();
}

bool SettingsDialog::validateSignInFields() {
    if (authChoice() == QStringLiteral("password")) return true;
    // A trial record built on the defaults; it is checked by trying to make a provider from it and
    // then dropped, so nothing is stored here.
    engine::Config record = engine::DEFAULT_CONFIG;
    addAuthSettings(record);
    try {
        engine::oauth_provider(record);
    } catch (const oauth::OAuthError& e) {
        prompts_->show_error(this, QStringLiteral("Ungültige Eingabe"), q(e.what()));
        return false;
    }
    return true;
}

void SettingsDialog::signIn() {
    // Only the flag is set here. The button and status change back when the worker has ended and
    // its last posted function runs.
    if (sign_in_cancel_) {  // the button reads "Abbrechen" while a sign-in waits for the browser
        sign_in_cancel_->store(true);
        return;
    }
    if (authChoice() == QStringLiteral("password")) return;
    const auto folder = profileDir();
    if (!folder) return;
    // The sign-in works from the stored configuration, not from the form, so unsaved input has to
    // be written first.
    if (!saveProfile()) return;
    engine::Config cfg;
    std::string label;
    // Done before any state changes: a bad configuration leaves the button as it was and starts no
    // thread.
    try {
        cfg = engine::load_config(*folder);
        label = engine::oauth_provider(cfg).label;
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Anmeldung fehlgeschlagen"), q(e.what()));
        return;
    }
    // Shared with the thread, so the flag outlives the dialog if that is destroyed first.
    sign_in_cancel_ = std::make_shared<std::atomic<bool>>(false);
    sign_in_button_->setText(QStringLiteral("Abbrechen"));
    sign_in_status_->setText(QStringLiteral("Anmeldung läuft … (bitte im Browser fortfahren)"));
    log(QStringLiteral("Anmeldung bei %1 gestartet - bitte im Browser fortfahren.").arg(q(label)));
    // Becomes null when the dialog is destroyed. The detached thread captures this instead of
    // `this`, because nothing waits for it to end.
    const QPointer<SettingsDialog> self(this);
    std::thread([self, folder = *folder, cfg = std::move(cfg), label, cancel = sign_in_cancel_] {
        QString entry, failure;
        try {
            const std::string account = engine::sign_in_with_browser(folder, cfg, [self](const std::string& url) {
                post_to(self, [url](SettingsDialog& d) {
                    // When the browser does not open, the address goes to the log panel so that
                    // the user can open it by hand.
                    if (!d.prompts_->open_url(QUrl(q(url))))
                        d.log(QStringLiteral("Bitte diese Adresse im Browser öffnen: ") + q(url));
                });
            }, {std::chrono::minutes(5), cancel.get()});
            const std::string line = "Angemeldet bei " + label + (account.empty() ? std::string() : " als " + account) + ".";
            engine::log(folder, line);
            entry = q(line);
        } catch (const std::exception& e) {
            // After a cancel, failure stays empty and no error box appears. For real errors the
            // box gets the short message and the log the detailed one.
            if (!cancel->load()) failure = q(e.what());
            entry = cancel->load() ? QStringLiteral("Anmeldung abgebrochen.")
                                   : QStringLiteral("FEHLER: ") + q(tavolin::error_detail(e));
        }
        // Runs after success, failure and cancel alike. Resetting the flag lets the next click
        // start a new sign-in instead of cancelling.
        post_to(self, [entry, failure](SettingsDialog& d) {
            d.log(entry);
            d.sign_in_cancel_.reset();
            d.sign_in_button_->setText(QStringLiteral("Anmelden …"));
            d.refreshSignInStatus();
            // Comes last, so the button and status are already restored when the box opens.
            if (!failure.isEmpty())
                d.prompts_->show_error(&d, QStringLiteral("Anmeldung fehlgeschlagen"), failure);
        });
    }).detach();
}

}  // namespace gui
