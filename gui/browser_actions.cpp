// The actions of the archive browser: index refresh, opening the mail, integrity check,
// restore into the mailbox, opening and saving attachments.
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "gui/archive_browser.hpp"
#include "gui/post.hpp"
#include "gui/restore_dialog.hpp"

namespace gui {

namespace {

// Both handlers that use this show the engine's error text in full, as a list entry or a label,
// rather than in an error dialog.
QString detail(const std::exception& e) { return QString::fromStdString(tavolin::error_detail(e)); }

// Types the system runs, installs, mounts or follows rather than shows: one click on such an
// attachment could start a program that came with the mail.
bool runs_when_opened(const fs::path& file) {
    // Entries are lower case and carry no dot, because the extension is brought into that form
    // before the comparison.
    static const char* const kinds[] = {
        "exe", "com", "scr", "pif", "bat", "cmd", "cpl", "msi", "msp", "mst", "msc", "js", "jse", "vbs", "vbe", "vb",
        "wsf", "wsh", "ws", "ps1", "psm1", "psd1", "hta", "jar", "reg", "inf", "scf", "lnk", "url", "chm", "application",
        "appref-ms", "gadget", "iso", "img", "vhd", "vhdx", "desktop", "sh", "run", "appimage", "command", "py", "pl"};
    // Only the last suffix counts: "Rechnung.pdf.EXE" gives ".EXE", which becomes ".exe" and then
    // "exe", so it matches whatever the name shows before it.
    std::string ext = tavolin::to_lower_ascii(tavolin::u8string(file.extension()));
    // A name without an extension has no dot to strip, and it matches no entry.
    if (ext.empty()) return false;
    ext.erase(0, 1);
    for (const char* k : kinds)
        if (ext == k) return true;
    return false;
}

// The file name an attachment is written under: without direction marks, cleaned.
std::string attachment_file_name(const std::string& name) {
    // The marks go first, so the extension tested by runs_when_opened, the name shown in the
    // question and the name on disk are all the same string.
    return engine::safe_filename(tavolin::without_direction_controls(name), 120, "anhang");
}


}  // namespace

// Turns the two optional check results into a text and a colour. An unset value means that source
// holds no hash, false means the file differs from it. The order of the tests matters, since each
// one relies on the cases already returned above it.
IntegrityVerdict integrity_verdict(const engine::CheckResult& r) {
    static const QString red = QStringLiteral("#c0392b");
    if (!r.index && !r.log)
        return {QStringLiteral("Kein gespeicherter Prüfwert vorhanden (weder im Index noch im unabhängigen "
                               "Integritätslog) — vor diesem Feature archiviert."),
                QStringLiteral("#888")};
    // Must come before the plain mismatch test: with index true and log false, that test would
    // also match and the contradiction between the two sources would go unmentioned.
    if (r.index && r.log && *r.index != *r.log)
        return {QStringLiteral("⚠ Widerspruch zwischen Index und unabhängigem Integritätslog — möglicherweise wurde "
                               "die Datei nachträglich manipuliert und der Index-Hash mit angepasst."),
                red};
    // Here the sources agree or only one exists, so a single false is enough to call the file
    // changed.
    if ((r.index && !*r.index) || (r.log && !*r.log))
        return {QStringLiteral("⚠ Datei weicht vom gespeicherten Prüfwert ab — vermutlich manipuliert."), red};
    // Every value present is true by now; the suffix only tells which sources confirmed it.
    QString text = QStringLiteral("✓ Datei unverändert seit Archivierung");
    if (!r.log)
        text += QStringLiteral(" (nur gegen Index geprüft, kein Log-Eintrag vorhanden).");
    else if (!r.index)
        text += QStringLiteral(" (nur gegen unabhängiges Integritätslog geprüft).");
    else
        text += QStringLiteral(" (Index und unabhängiges Integritätslog stimmen überein).");
    return {text, QStringLiteral("#2e7d32")};
}

// With 3 processed, 120 scanned, 0 removed and no failures this gives "Index aktualisiert: 3
// neu/geändert, 120 geprüft." Failures change the wording, but the counts of the profiles that
// worked stay in the text.
QString refresh_message(const RefreshTotals& t, const std::vector<std::string>& failures) {
    QString summary = QStringLiteral("%1 neu/geändert, %2 geprüft").arg(t.processed).arg(t.scanned);
    if (t.removed != 0) summary += QStringLiteral(", %1 entfernt").arg(t.removed);
    if (failures.empty()) return QStringLiteral("Index aktualisiert: %1.").arg(summary);
    QStringList parts;
    for (const auto& f : failures) parts << QString::fromStdString(f);
    // The failures are appended after arg() has run, so a "%1" inside a file name or error text is
    // not taken for a placeholder.
    return QStringLiteral("Index aktualisiert (%1), Fehler bei: ").arg(summary) + parts.join(QStringLiteral("; "));
}

void ArchiveBrowser::setRefreshing(bool on) {
    refreshing_ = on;
    // One refresh at a time: a second would read the same files again meanwhile.
    rebuild_index_button_->setEnabled(!on);
    refresh_bar_->setVisible(on);
    // A range of 0 to 0 makes Qt show a busy bar without a percentage, which fits until the first
    // file total arrives.
    refresh_bar_->setRange(0, 0);
}

// Reads the selector on the UI thread, then indexes the chosen profiles one after another on a
// detached thread. Progress and the final result come back through post_to, so widgets are touched
// only in the posted functions.
void ArchiveBrowser::rebuildIndex() {
    // The disabled button does not cover other callers of this public slot, so the flag is tested
    // as well.
    if (refreshing_) return;
    const QString selected = profile_combo_->currentText();
    if (selected.isEmpty()) return;
    std::vector<std::string> names;
    if (selected == QString::fromUtf8(ALL_PROFILES))
        names = all_profile_names();
    else
        names = {selected.toStdString()};

    status_label_->setText(QStringLiteral("Aktualisiere Index …"));
    setRefreshing(true);
    const fs::path profiles = PROFILES_DIR();
    // The detached thread can outlive the browser. The QPointer becomes null when the browser is
    // destroyed, whereas a raw pointer would dangle.
    const QPointer<ArchiveBrowser> self(this);
    std::thread([self, names, profiles] {
        RefreshTotals totals;
        std::vector<std::string> failures;
        // The try block sits inside the loop, so a profile that fails is noted and the next one
        // still gets its refresh.
        for (const auto& name : names) {
            const QString qname = QString::fromStdString(name);
            try {
                // Progress as files looked at of their total; the count of changed ones follows at the end.
                const auto counts = engine::rebuild_index(profiles / tavolin::u8path(name), {}, [self, qname](long long n) {
                    // This callback brings a count but no total, so the bar goes back to its busy
                    // form. The values are captured by copy because the posted function runs
                    // later, on another thread.
                    post_to(self, [qname, n](ArchiveBrowser& b) {
                        b.refresh_bar_->setRange(0, 0);
                        b.status_label_->setText(
                            QStringLiteral("Aktualisiere Index (%1) … Anhänge von %2 Mail(s) gelesen").arg(qname).arg(n));
                    });
                }, [self, qname](long long done, long long total) {
                    post_to(self, [qname, done, total](ArchiveBrowser& b) {
                        // The bar counts in files; far more than an int holds is not expected, but clamped.
                        const int max = static_cast<int>(std::min<long long>(std::max<long long>(total, 1), INT_MAX));
                        // The maximum is at least 1, since 0 to 0 would switch the bar to busy.
                        // With total 0 it becomes 1 of 1, a full bar; with 50 of 200 the bar
                        // stands at a quarter.
                        b.refresh_bar_->setRange(0, max);
                        b.refresh_bar_->setValue(total <= 0 ? max : static_cast<int>(std::min<long long>(done, max)));
                        b.status_label_->setText(QStringLiteral("Aktualisiere Index (%1) … %2 von %3 Datei(en) geprüft")
                                                     .arg(qname).arg(done).arg(total));
                    });
                });
                // Reached only when the profile went through without an exception, so a failed one
                // adds nothing to the totals and appears just in the failure list.
                totals.scanned += counts.scanned;
                totals.processed += counts.processed;
                totals.removed += counts.removed;
            } catch (const std::exception& e) {
                failures.push_back(name + ": " + tavolin::error_detail(e));
            } catch (...) {
                // An exception that left the thread function would end the whole program, so types
                // outside std::exception are caught too.
                failures.push_back(name + ": " + tavolin::error_detail(std::current_exception()));
            }
        }
        const QString message = refresh_message(totals, failures);
        // Posted after the loop whether or not profiles failed; otherwise the button would stay
        // disabled and later refreshes would be refused.
        post_to(self, [message](ArchiveBrowser& b) {
            b.setRefreshing(false);
            b.status_label_->setText(message);
            b.searchArchive();
        });
    }).detach();
}

// Reports both kinds of failure by exception, so that each caller can put its own sentence in
// front of the reason in its error dialog.
void ArchiveBrowser::shellOpen(const fs::path& p) {
    std::error_code ec;
    // The error_code overload does not throw. A path that cannot be examined counts as absent and
    // is reported as ENOENT.
    if (!fs::exists(p, ec)) tavolin::throw_os_error(ENOENT, tavolin::u8string(p));
    if (!prompts_->open_path(p))
        throw tavolin::OSError("Keine Anwendung konnte die Datei öffnen: " + tavolin::u8string(p));
}

void ArchiveBrowser::openOriginalMail() {
    if (!selected_) return;
    try {
        shellOpen(tavolin::u8path(selected_->path));
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Fehler"), QStringLiteral("Konnte Mail nicht öffnen:\n") + user_message(e));
    }
}

// Runs directly on the UI thread, which is why a reference to the selected row is enough here,
// while the restore copies its values.
void ArchiveBrowser::checkIntegritySelected() {
    if (!selected_) return;
    const ResultRow& r = *selected_;
    IntegrityVerdict v;
    try {
        // The hash comes from the selected row, so it is the one read when the search ran.
        v = integrity_verdict(engine::check_integrity(profile_dir_of(r.profile), tavolin::u8path(r.path), r.sha256));
    } catch (const std::exception& e) {
        // A check that could not be carried out appears in the same label and the same red as a
        // mismatch, so an older verdict does not remain visible.
        v = {QStringLiteral("Prüfung fehlgeschlagen: ") + detail(e), QStringLiteral("#c0392b")};
    }
    integrity_label_->setText(v.text);
    integrity_label_->setStyleSheet(QStringLiteral("color: %1;").arg(v.color));
}

// First half of a restore: the folder list is fetched on a thread, then showRestoreDialog
// continues on the UI thread. Nothing is written to the mailbox until the dialog asks for it.
void ArchiveBrowser::restoreSelectedToMailbox() {
    if (!selected_) return;
    // Copied before the thread starts, because selected_ belongs to the UI thread and may name
    // another mail by the time the folders arrive.
    const fs::path profile_dir = profile_dir_of(selected_->profile);
    const fs::path path = tavolin::u8path(selected_->path);
    const QString subject = selected_->subject.empty() ? QStringLiteral("(kein Betreff)")
                                                              : QString::fromStdString(selected_->subject);
    status_label_->setText(QStringLiteral("Lade Ordnerliste …"));
    const QPointer<ArchiveBrowser> self(this);
    std::thread([self, profile_dir, path, subject] {
        try {
            const engine::Config cfg = engine::load_config(profile_dir);
            std::vector<std::string> folders = engine::list_folders(cfg, engine::load_credential(profile_dir, cfg));
            const QString inbox = QString::fromStdString(engine::config_text(cfg, "inbox_folder"));
            post_to(self, [=](ArchiveBrowser& b) { b.showRestoreDialog(profile_dir, path, subject, inbox, folders); });
        } catch (...) {
            const QString msg = QStringLiteral("Ordnerliste konnte nicht geladen werden:\n") +
                                user_message(std::current_exception());
            post_to(self, [msg](ArchiveBrowser& b) {
                // Removes the loading message, which showRestoreDialog does on the successful
                // path.
                b.status_label_->clear();
                b.prompts_->show_error(&b, QStringLiteral("Fehler"), msg);
            });
        }
    }).detach();
}

void ArchiveBrowser::showRestoreDialog(const fs::path& profile_dir, const fs::path& path, const QString& subject,
                                       const QString& default_folder, const std::vector<std::string>& folders) {
    status_label_->clear();
    auto* dlg = new RestoreDialog(subject, default_folder, folders, this);
    restore_dialog_ = dlg;
    const QPointer<ArchiveBrowser> self(this);
    // The mail is fixed by the captured copies: selecting another one while the dialog is open
    // does not change what gets restored. With this as context, the connection ends together with
    // the browser.
    connect(dlg, &RestoreDialog::restoreRequested, this, [self, profile_dir, path](const QString& folder) {
        std::thread([self, profile_dir, path, folder] {
            try {
                engine::restore_to_mailbox(profile_dir, path, folder.toStdString());
                post_to(self, [folder](ArchiveBrowser& b) {
                    b.prompts_->show_info(&b, QStringLiteral("Wiederhergestellt"),
                                          QStringLiteral("Mail wurde nach '%1' zurückgespielt.").arg(folder));
                });
            } catch (...) {
                const QString msg = QStringLiteral("Wiederherstellen fehlgeschlagen:\n") +
                                    user_message(std::current_exception());
                post_to(self, [msg](ArchiveBrowser& b) { b.prompts_->show_error(&b, QStringLiteral("Fehler"), msg); });
            }
        }).detach();
    });
    center_over_parent(window(), dlg);
    // Unlike exec(), show() returns at once, so the choice arrives later through restoreRequested.
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
}

void ArchiveBrowser::openSelectedAttachment() {
    if (!selected_ || attachments_.empty()) return;
    // The combo position is handed to the engine as the attachment's index, so the combo must keep
    // the order in which the engine counts them. It is -1 when nothing is chosen.
    const int index = attachment_combo_->currentIndex();
    if (index < 0) return;
    try {
        auto [name, content] = engine::extract_attachment(tavolin::u8path(selected_->path), index);
        const std::string file_name = attachment_file_name(name);
        if (runs_when_opened(tavolin::u8path(file_name)) &&
            !prompts_->ask_yes_no(this, QStringLiteral("Anhang öffnen"),
                                  QStringLiteral("„%1“ ist ein Programm oder Skript. Solche Anhänge können "
                                                 "Schadsoftware enthalten, die beim Öffnen gestartet wird.\n\n"
                                                 "Nur öffnen, wenn du dem Absender vertraust und den Anhang "
                                                 "erwartet hast.\n\nTrotzdem öffnen?")
                                      .arg(QString::fromStdString(file_name)),
                                  true))
            return;
        // A fresh private folder per opening (0700 on POSIX), left in place afterwards: the
        // viewer may still read the file after we return.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tavolin_att_XXXXXX"));
        if (!dir.isValid())
            throw tavolin::OSError("Temporärer Ordner konnte nicht angelegt werden: " + dir.errorString().toStdString());
        // QTemporaryDir would otherwise delete the folder in its destructor, as soon as this
        // function ends.
        dir.setAutoRemove(false);
        const fs::path file = tavolin::u8path(dir.path().toStdString()) / tavolin::u8path(file_name);
        // Order matters: the file has to exist before it can be marked, and it must carry the mark
        // before the system is asked to open it.
        tavolin::write_new_file_durable(file, content);
        tavolin::mark_from_internet(file);  // the system warns before it runs what came by mail
        shellOpen(file);
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Anhang konnte nicht geöffnet werden:\n") + user_message(e));
    }
}

// The attachment is extracted before the file dialog appears, so an unreadable one is reported
// without first asking for a target.
void ArchiveBrowser::saveSelectedAttachment() {
    if (!selected_ || attachments_.empty()) return;
    const int index = attachment_combo_->currentIndex();
    if (index < 0) return;
    std::string name;
    engine::Bytes content;
    try {
        // Assigns to variables declared outside the try block, because name and content are needed
        // after it.
        std::tie(name, content) = engine::extract_attachment(tavolin::u8path(selected_->path), index);
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Anhang konnte nicht gelesen werden:\n") + user_message(e));
        return;
    }
    const auto target = prompts_->choose_save_file(this, QString(), QString::fromStdString(attachment_file_name(name)));
    // No target means the dialog was cancelled, which ends the action without a message.
    if (!target) return;
    try {
        tavolin::write_file_replace(tavolin::u8path(target->toStdString()), content);
        tavolin::mark_from_internet(tavolin::u8path(target->toStdString()));
    } catch (const std::exception& e) {
        // The user must not believe the attachment was saved when it was not.
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Anhang konnte nicht gespeichert werden:\n") + user_message(e));
    }
}

}  // namespace gui
