// Export of the current profile to a passphrase-protected file, and import of such a file into
// a new profile whose form is filled but not saved: the target folder in the file belongs to
// the exporting machine, so the user checks it and saves.
#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>

#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "gui/post.hpp"
#include "gui/settings_dialog.hpp"

namespace gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

const QString TRANSFER_FILTER = QStringLiteral("Tavolin-Profil (*.tavolin-profil);;Alle Dateien (*.*)");

}  // namespace

// Runs from checks through two passphrase prompts and the file choice to the export itself. Every
// return before the write leaves the disk untouched.
void SettingsDialog::exportProfile() {
    const auto folder = profileDir();
    if (!folder) return;
    const QString name = q(tavolin::u8string(folder->filename()));
    std::error_code ec;
    bool oauth = false;  // an OAuth profile needs no password
    // A config that cannot be loaded leaves oauth false, so the profile then has to pass the
    // cred.bin check like one with a password.
    try {
        oauth = engine::uses_oauth(engine::load_config(*folder));
    } catch (const std::exception&) {
    }
    // The overload with ec does not throw; a failed lookup counts as a missing password and leads
    // to the warning.
    if (!oauth && !fs::exists(*folder / "cred.bin", ec)) {
        prompts_->show_warning(this, QStringLiteral("Kein Passwort gespeichert"),
                               QStringLiteral("Dieses Profil hat noch kein gespeichertes Passwort. Bitte zuerst unter "
                                              "'Passwort' eintragen und auf 'Speichern' klicken."));
        return;
    }
    const QString title = QStringLiteral("Profil exportieren");
    const auto first = prompts_->ask_text(
        this, title,
        QStringLiteral("Passwort für die Exportdatei (dieses Passwort separat, z.B. telefonisch, an den Empfänger "
                       "weitergeben - NICHT zusammen mit der Datei verschicken):"),
        {}, true);
    // Cancel and an empty passphrase both end the export without a message.
    if (!first || first->isEmpty()) return;
    const auto second =
        prompts_->ask_text(this, title, QStringLiteral("Passwort zur Bestätigung wiederholen:"), {}, true);
    // Cancelling the repetition is reported in the same way as a mismatch.
    if (!second || *second != *first) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Die beiden Passwörter stimmen nicht überein."));
        return;
    }
    auto path = prompts_->choose_save_file(this, title, name + QString::fromUtf8(profile_transfer::FILE_EXTENSION),
                                           TRANSFER_FILTER);
    if (!path || path->isEmpty()) return;
    // Adds the extension only where none was typed: "Büro" gets a dot and the extension, "Büro."
    // just the extension, and "Büro.txt" stays as it is. FILE_EXTENSION begins with the dot, hence
    // the + 1.
    if (QFileInfo(*path).suffix().isEmpty()) {
        if (!path->endsWith('.')) *path += '.';
        *path += QString::fromUtf8(profile_transfer::FILE_EXTENSION + 1);
    }
    try {
        // The whole export is built in memory first, so an error in it is caught before the chosen
        // file is touched.
        const std::string data = profile_transfer::export_profile(*folder, first->toStdString());
        tavolin::write_file_replace(tavolin::u8path(path->toStdString()), data, true);
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Fehler beim Export"), q(e.what()));
        return;
    }
    log(QStringLiteral("Profil '%1' exportiert nach %2.").arg(name, *path));
    prompts_->show_info(this, QStringLiteral("Export erfolgreich"),
                        QStringLiteral("Profil wurde exportiert nach:\n%1\n\nBitte das Passwort für die Datei separat "
                                       "(z.B. telefonisch) an den Empfänger weitergeben, nicht zusammen mit der Datei.")
                            .arg(*path));
}

// Reads and unlocks the file before asking for a name, so a wrong passphrase or a damaged file
// leaves no new profile behind. After that the order is fixed: create the folder, select the
// profile, then fill the form.
void SettingsDialog::importProfile() {
    const QString title = QStringLiteral("Profil importieren");
    const auto path = prompts_->choose_open_file(this, title, {}, TRANSFER_FILTER);
    if (!path || path->isEmpty()) return;
    const auto passphrase =
        prompts_->ask_text(this, title, QStringLiteral("Passwort für diese Datei:"), {}, true);
    if (!passphrase || passphrase->isEmpty()) return;

    engine::Config payload;
    try {
        const std::string data = profile_transfer::read_transfer_file(tavolin::u8path(path->toStdString()));
        payload = profile_transfer::import_profile_data(data, passphrase->toStdString());
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Import fehlgeschlagen"), q(e.what()));
        return;
    }
    // A reference into payload, which must therefore stay alive and unchanged until import_notes
    // has run.
    const engine::Config& config = payload.at("config");
    profile_transfer::ProfileForm form = profile_transfer::imported_form(config);
    form.password = payload.at("password").get<std::string>();

    // Without a user name the proposal is the file name up to its last dot:
    // "Büro.alt.tavolin-profil" gives "Büro.alt".
    const QString proposal = form.username.empty() ? QFileInfo(*path).completeBaseName() : q(form.username);
    const auto typed = prompts_->ask_text(this, title, QStringLiteral("Name für das neue Profil:"), proposal);
    if (!typed) return;
    std::optional<std::string> name;
    // An unusable name arrives here as a ValueError and is shown; an absent result ends the import
    // silently.
    try {
        name = profile_transfer::checked_profile_name(typed->toStdString());
    } catch (const tavolin::ValueError& e) {
        prompts_->show_error(this, QStringLiteral("Ungültige Eingabe"), q(e.what()));
        return;
    }
    if (!name) return;
    if (!createProfileFolder(*name)) return;
    refreshProfileList(*name);
    // Guards the form of whichever profile is still selected: without this return the imported
    // values would land in the wrong profile's fields.
    if (current_profile_ != name) return;  // the empty profile could not be loaded (reported)

    // Must follow refreshProfileList, because selecting the new profile loads its still empty
    // settings. The imported values exist only in the dialog until the user saves.
    fillForm(form);
    setOnlineTargetVars(config);
    setAuthVars(config);
    log(QStringLiteral("Profil '%1' importiert - bitte Zielordner prüfen und 'Speichern' klicken.").arg(q(*name)));
    QString text = QStringLiteral("Profil '%1' wurde importiert. Bitte den lokalen Zielordner prüfen - der stammt "
                                  "vom exportierenden Rechner und passt eventuell nicht auf diesem PC - und "
                                  "anschließend auf 'Speichern' klicken.")
                       .arg(q(*name));
    // Each note goes to the log as well, so it can still be read after the message box is closed.
    for (const std::string& note : profile_transfer::import_notes(config, PROFILES_DIR(), *name)) {
        log(q(note));
        text += QStringLiteral("\n\n") + q(note);
    }
    prompts_->show_info(this, QStringLiteral("Import erfolgreich"), text);
}

}  // namespace gui
