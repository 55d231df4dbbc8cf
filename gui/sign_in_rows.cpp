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
#include "gui/app.hpp"

namespace gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

struct AuthRow {
    const char* label;
    const char* key;
    bool masked;
    const char* hint;
    const char* providers;  // the choices that show the row
};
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

bool shows(const AuthRow& r, const QString& choice) {
    return QString::fromLatin1(r.providers).split(' ').contains(choice);
}

}  // namespace

std::vector<QWidget*> App::_grid_row_widgets(QWidget* form, int from, int to) {
    auto* grid = static_cast<QGridLayout*>(form->layout());
    std::vector<QWidget*> out;
    for (int r = from; r < to; ++r)
        for (int c = 0; c < 2; ++c)
            if (auto* item = grid->itemAtPosition(r, c); item && item->widget()) out.push_back(item->widget());
    return out;
}

int App::_build_sign_in_rows(QWidget* form, int row) {
    auto* grid = static_cast<QGridLayout*>(form->layout());
    grid->addWidget(new QLabel(QStringLiteral("Anmeldung"), form), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* holder = new QWidget(form);
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(8);
    auth_choice = new QComboBox(holder);
    auth_choice->setObjectName("auth_choice");
    auth_choice->addItem(QStringLiteral("Passwort"), QStringLiteral("password"));
    auth_choice->addItem(QStringLiteral("Microsoft 365"), QStringLiteral("microsoft"));
    auth_choice->addItem(QStringLiteral("Google"), QStringLiteral("google"));
    auth_choice->addItem(QStringLiteral("Anderer Anbieter"), QStringLiteral("custom"));
    h->addWidget(auth_choice);
    sign_in_button = new QPushButton(QStringLiteral("Anmelden …"), holder);
    sign_in_button->setObjectName("sign_in_button");
    sign_in_button->setAutoDefault(false);
    h->addWidget(sign_in_button);
    sign_in_status_var = new QLabel(QStringLiteral("Nicht angemeldet"), holder);
    sign_in_status_var->setObjectName("sign_in_status_var");
    h->addWidget(sign_in_status_var);
    h->addStretch(1);
    grid->addWidget(holder, row++, 1);
    connect(auth_choice, &QComboBox::currentIndexChanged, this, [this] { _update_sign_in_rows(); });
    connect(sign_in_button, &QPushButton::clicked, this, [this] { _sign_in(); });

    for (const AuthRow& ar : AUTH_ROWS) {
        const int first = row;
        row = _row_entry(form, row, QString::fromUtf8(ar.label), ar.key, ar.masked ? QStringLiteral("*") : QString(),
                         QString::fromUtf8(ar.hint));
        auth_rows[ar.key] = _grid_row_widgets(form, first, row);
    }
    return row;
}

QString App::_auth_choice() const {
    return auth_choice ? auth_choice->currentData().toString() : QStringLiteral("password");
}

void App::_update_sign_in_rows() {
    const QString choice = _auth_choice();
    const bool oauth = choice != QStringLiteral("password");
    for (const AuthRow& ar : AUTH_ROWS)
        for (QWidget* w : auth_rows[ar.key]) w->setVisible(shows(ar, choice));
    for (QWidget* w : password_rows) w->setVisible(!oauth);
    sign_in_button->setVisible(oauth);
    sign_in_status_var->setVisible(oauth);
}

void App::_set_auth_vars(const engine::Config& cfg) {
    const QString choice = engine::uses_oauth(cfg) ? q(engine::auth_setting(cfg, "oauth_provider")) : QStringLiteral("password");
    const int index = auth_choice->findData(choice);
    auth_choice->setCurrentIndex(index < 0 ? 0 : index);
    for (const AuthRow& ar : AUTH_ROWS) vars.at(ar.key)->setText(q(engine::auth_setting(cfg, ar.key)));
    _update_sign_in_rows();
    _refresh_sign_in_status();
}

void App::_refresh_sign_in_status() {
    std::optional<std::string> account;
    if (current_profile) account = engine::signed_in_account(profile_dir_of(*current_profile));
    if (!account) {
        sign_in_status_var->setText(QStringLiteral("Nicht angemeldet"));
        return;
    }
    const QString who = account->empty() ? vars.at("username")->text().trimmed() : q(*account);
    sign_in_status_var->setText(QStringLiteral("Angemeldet als %1").arg(who));
}

void App::_add_auth_settings(engine::Config& record) {
    const QString choice = _auth_choice();
    if (choice == QStringLiteral("password")) return;  // a password profile keeps its fifteen keys
    record["auth_method"] = "oauth2";
    record["oauth_provider"] = choice.toStdString();
    for (const AuthRow& ar : AUTH_ROWS)
        if (shows(ar, choice)) record[ar.key] = vars.at(ar.key)->text().trimmed().toStdString();
}

bool App::_validate_sign_in_fields() {
    if (_auth_choice() == QStringLiteral("password")) return true;
    engine::Config record = engine::DEFAULT_CONFIG;
    _add_auth_settings(record);
    try {
        engine::oauth_provider(record);
    } catch (const oauth::OAuthError& e) {
        prompts().show_error(_settings_dialog, QStringLiteral("Ungültige Eingabe"), q(e.what()));
        return false;
    }
    return true;
}

void App::_sign_in() {
    if (sign_in_cancel) {  // the button reads "Abbrechen" while a sign-in waits for the browser
        sign_in_cancel->store(true);
        return;
    }
    if (_auth_choice() == QStringLiteral("password")) return;
    const auto folder = _profile_dir();
    if (!folder) return;
    if (!_save_profile()) return;
    engine::Config cfg;
    std::string label;
    try {
        cfg = engine::load_config(*folder);
        label = engine::oauth_provider(cfg).label;
    } catch (const std::exception& e) {
        prompts().show_error(_settings_dialog, QStringLiteral("Anmeldung fehlgeschlagen"), q(e.what()));
        return;
    }
    sign_in_cancel = std::make_shared<std::atomic<bool>>(false);
    sign_in_button->setText(QStringLiteral("Abbrechen"));
    sign_in_status_var->setText(QStringLiteral("Anmeldung läuft … (bitte im Browser fortfahren)"));
    _log(QStringLiteral("Anmeldung bei %1 gestartet - bitte im Browser fortfahren.").arg(q(label)));
    const QPointer<App> self(this);
    std::thread([self, folder = *folder, cfg = std::move(cfg), label, cancel = sign_in_cancel] {
        QString entry, failure;
        try {
            const std::string account = engine::sign_in_with_browser(folder, cfg, [self](const std::string& url) {
                post_to(self, [url](App& app) {
                    if (!app.prompts().open_url(QUrl(q(url))))
                        app._log(QStringLiteral("Bitte diese Adresse im Browser öffnen: ") + q(url));
                });
            }, {std::chrono::minutes(5), cancel.get()});
            const std::string line = "Angemeldet bei " + label + (account.empty() ? std::string() : " als " + account) + ".";
            engine::log(folder, line);
            entry = q(line);
        } catch (const std::exception& e) {
            if (!cancel->load()) failure = q(e.what());
            entry = cancel->load() ? QStringLiteral("Anmeldung abgebrochen.")
                                   : QStringLiteral("FEHLER: ") + q(tavolin::error_detail(e));
        }
        post_to(self, [entry, failure](App& app) {
            app._log(entry);
            app.sign_in_cancel.reset();
            app.sign_in_button->setText(QStringLiteral("Anmelden …"));
            app._refresh_sign_in_status();
            if (!failure.isEmpty())
                app.prompts().show_error(app._settings_dialog, QStringLiteral("Anmeldung fehlgeschlagen"), failure);
        });
    }).detach();
}

}  // namespace gui
