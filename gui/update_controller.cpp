// The update check: the silent check at start-up and the one started from the help dialog,
// the offer, the installer download and the hand-off to the installer.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

#include "app_settings/app_settings.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "gui/app.hpp"
#include "gui/post.hpp"
#include "gui/update_controller.hpp"
#include "gui/update_dialogs.hpp"
#include "update_client/handoff.hpp"
#include "update_client/signature.hpp"

namespace gui {

namespace {


QString message_of_current() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unbekannter Fehler");
    }
}

void close_progress(DownloadProgressDialog* dlg) {
    if (dlg) dlg->finish();
}

void update_check_worker(QPointer<UpdateController> self, bool manual) {
    std::optional<update_client::UpdateInfo> info;
    try {
        info = update_client::check_for_update(APP_VERSION);
    } catch (...) {
        // Any failure of the check counts as a server that cannot be reached.
        if (manual)
            post_to(self, [](UpdateController& app) {
                app.endManualCheck();
                app.prompts().show_error(app.window(), APP_TITLE,
                                         QStringLiteral("Update-Prüfung nicht möglich (keine Verbindung oder Server "
                                                        "nicht erreichbar)."));
            });
        return;
    }
    if (!info) {
        if (manual)
            post_to(self, [](UpdateController& app) {
                app.endManualCheck();
                app.prompts().show_info(app.window(), APP_TITLE, QStringLiteral("Du verwendest bereits die aktuelle Version."));
            });
        return;
    }
    if (!manual) {
        std::optional<std::string> skipped;
        try {
            skipped = app_settings::get_skipped_update_version();
        } catch (...) {
            // An unreadable store skips nothing.
        }
        if (skipped && *skipped == info->version) return;
    }
    post_to(self, [offer = *info, manual](UpdateController& app) {
        if (manual) app.endManualCheck();
        app.showUpdateDialog(offer);
    });
}

QString megabytes(std::uint64_t bytes) {
    return QLocale(QLocale::German).toString(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1);
}

// The download's private folder goes when nothing was started from it.
void remove_download(const fs::path& dest) {
    std::error_code ec;
    fs::remove_all(dest.parent_path(), ec);
}

void post_download_failure(const QPointer<UpdateController>& self, const QPointer<DownloadProgressDialog>& dlg, const QString& error) {
    post_to(self, [dlg, error](UpdateController& app) {
        close_progress(dlg);
        app.prompts().show_error(app.window(), APP_TITLE, QStringLiteral("Update-Download fehlgeschlagen:\n%1").arg(error));
    });
}

const char* CHANGED_AFTER_CHECK = "Die heruntergeladene Datei wurde nach der Prüfung verändert.";

void download_worker(QPointer<UpdateController> self, QPointer<DownloadProgressDialog> dlg, update_client::UpdateInfo info) {
    fs::path dest;
    tavolin::FileIdentity downloaded;
    try {
        dest = update_client::make_installer_download_path();
        int last_percent = -1;
        std::uint64_t last_shown = 0;
        update_client::download_installer(info.url, dest, [&](std::uint64_t read, std::uint64_t total) {
            // The bytes so far, every 256 KiB: also a download of unknown size shows it moves.
            if (read - last_shown >= (256u << 10) || (total != 0 && read == total)) {
                last_shown = read;
                const QString text = total ? QStringLiteral("%1 von %2 MB").arg(megabytes(read), megabytes(total))
                                           : QStringLiteral("%1 MB").arg(megabytes(read));
                post_to(self, [dlg, text](UpdateController&) {
                    if (!dlg) return;
                    dlg->setBytesText(text);
                });
            }
            if (total == 0) return;
            const int percent = static_cast<int>(std::min<std::uint64_t>(read * 100 / total, 100));
            if (percent == last_percent) return;
            last_percent = percent;
            post_to(self, [dlg, percent](UpdateController&) {
                if (!dlg) return;
                dlg->setPercent(percent);
            });
        });
        downloaded = tavolin::file_identity(dest);
    } catch (...) {
        const QString error = message_of_current();
        if (!dest.empty()) remove_download(dest);
        post_download_failure(self, dlg, error);
        return;
    }
    try {
        const auto& verify = UpdateController::hooks().verify_installer;
        if (verify)
            verify(dest);
        else
            update_client::verify_installer_signature(dest);
        // What was checked is what will be started: the same file, unchanged, in a folder
        // only this user can change.
        tavolin::check_private_dir(dest.parent_path());
        if (tavolin::file_identity(dest) != downloaded) throw tavolin::PermissionError(CHANGED_AFTER_CHECK);
    } catch (...) {
        const QString error = message_of_current();
        remove_download(dest);
        post_download_failure(self, dlg, error);
        return;
    }
    post_to(self, [dlg, dest, downloaded](UpdateController& app) {
        bool same = false;
        try {
            same = tavolin::file_identity(dest) == downloaded;
        } catch (...) {
        }
        if (!same) {
            remove_download(dest);
            close_progress(dlg);
            app.prompts().show_error(app.window(), APP_TITLE,
                                     QStringLiteral("Update-Download fehlgeschlagen:\n%1").arg(CHANGED_AFTER_CHECK));
            return;
        }
        app.launchInstallerAndExit(dlg, dest);
    });
}

}  // namespace

UpdateController::UpdateController(std::shared_ptr<UiPrompts> prompts, QWidget* window)
    : QObject(window), prompts_(std::move(prompts)), window_(window) {}

UpdateController::Hooks& UpdateController::hooks() {
    static Hooks hooks;
    return hooks;
}

void UpdateController::backgroundUpdateCheck(bool manual) {
    std::thread(update_check_worker, QPointer<UpdateController>(this), manual).detach();
}

void UpdateController::manualCheckForUpdate() {
    // One check at a time: a server that does not answer keeps the button off until it times out.
    if (manual_check_running_) return;
    manual_check_running_ = true;
    emit manualCheckRunningChanged(true);
    backgroundUpdateCheck(true);
}

void UpdateController::endManualCheck() {
    manual_check_running_ = false;
    emit manualCheckRunningChanged(false);
}

void UpdateController::showUpdateDialog(const update_client::UpdateInfo& info) {
    // While an installer is being downloaded, a check that answers late offers nothing.
    if (download_dialog_) return;
    // The start-up check and one by hand may both find the version: one offer is enough.
    if (update_dialog_ && update_dialog_->isVisible()) {
        update_dialog_->raise();
        update_dialog_->activateWindow();
        return;
    }
    auto* dlg = new UpdateOfferDialog(info, window_);
    update_dialog_ = dlg;
    connect(dlg, &UpdateOfferDialog::skipRequested, this, [this, version = info.version] {
        try {
            app_settings::save_skipped_update_version(version);
        } catch (...) {
            prompts_->show_error(window_, APP_TITLE,
                                 QStringLiteral("Die Einstellung konnte nicht gespeichert werden:\n%1")
                                     .arg(user_message(std::current_exception())));
        }
    });
    connect(dlg, &UpdateOfferDialog::updateRequested, this, [this, info] { downloadAndRunUpdate(info); });
    center_over_parent(window_, dlg);
    dlg->show();
}

void UpdateController::downloadAndRunUpdate(const update_client::UpdateInfo& info) {
    // One download at a time: two would hand two installers over.
    if (download_dialog_) return;
    auto* dlg = new DownloadProgressDialog(window_);
    download_dialog_ = dlg;
    center_over_parent(window_, dlg);
    dlg->show();

    const QPointer<UpdateController> self(this);
    const QPointer<DownloadProgressDialog> pd(dlg);
    std::thread(download_worker, self, pd, info).detach();
}

void UpdateController::launchInstallerAndExit(DownloadProgressDialog* dlg, const fs::path& installer_path) {
    close_progress(dlg);
    try {
        const auto& start = hooks().start_handoff;
        if (start)
            start(installer_path);
        else
            update_client::start_installer_handoff(installer_path);
    } catch (...) {
        // Without a started installer, ending the program would leave the user with nothing.
        prompts_->show_error(window_, APP_TITLE,
                             QStringLiteral("Das Installationsprogramm konnte nicht gestartet werden:\n%1")
                                 .arg(message_of_current()));
        return;
    }
    emit installerStarted();
}

}  // namespace gui
