#pragma once
// The update check: the silent check at start-up and the one started from the help dialog,
// the offer, the installer download with its progress, and the hand-off to the installer.
// Checks and the download run on workers; every dialog and box is shown on the UI thread.
#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>

#include "update_client/update_client.hpp"

class QDialog;
class QWidget;

namespace gui {

class DownloadProgressDialog;
class UiPrompts;

class UpdateController : public QObject {
    Q_OBJECT

public:
    // Dialogs and boxes are shown over `window`.
    UpdateController(std::shared_ptr<UiPrompts> prompts, QWidget* window);

    // Starts a check on a detached worker; a manual one always answers, the start-up one
    // only with an offer of a version that was not skipped.
    void backgroundUpdateCheck(bool manual);
    // The check of the help dialog's "Nach Updates suchen"; one at a time.
    void manualCheckForUpdate();
    bool manualCheckRunning() const { return manual_check_running_; }
    void showUpdateDialog(const update_client::UpdateInfo& info);
    void downloadAndRunUpdate(const update_client::UpdateInfo& info);

    // Seams for tests; empty functions mean the real ones.
    struct Hooks {
        std::function<void(const std::filesystem::path&)> verify_installer;  // throws on a bad signature
        std::function<void(const std::filesystem::path&)> start_handoff;
        std::function<void()> exit_program;  // after the geometry is stored
    };
    static Hooks& hooks();

    // A worker's answer, on the UI thread.
    void endManualCheck();
    void launchInstallerAndExit(DownloadProgressDialog* dlg, const std::filesystem::path& installer_path);
    UiPrompts& prompts() { return *prompts_; }
    QWidget* window() const { return window_; }

signals:
    void manualCheckRunningChanged(bool running);
    // The installer has been started: the program must end now, without asking.
    void installerStarted();

private:
    std::shared_ptr<UiPrompts> prompts_;
    QWidget* window_;
    bool manual_check_running_ = false;
    QPointer<QDialog> update_dialog_;
    QPointer<DownloadProgressDialog> download_dialog_;  // while an installer is downloaded
};

}  // namespace gui
