#pragma once
// The main window: the blue header, the archive browser, the status bar with the settings,
// the theme switch and help, and the progress of a run. It composes the parts and wires them;
// each part keeps its own state.
#include <QMainWindow>
#include <QPointer>

#include <memory>

#include "gui/app.hpp"

class QAbstractButton;
class QFrame;

namespace gui {

class ArchiveBrowser;
class HelpDialog;
class RunController;
class SettingsDialog;
class UpdateController;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(std::shared_ptr<UiPrompts> prompts = nullptr, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The stored geometry when it has the form WxH+X+Y with signed offsets, else "980x720".
    static QString startupGeometry();

    ArchiveBrowser* browser() const { return browser_; }
    SettingsDialog* settings() const { return settings_; }
    RunController* runs() const { return runs_; }
    UpdateController* updates() const { return updates_; }

public slots:
    void showHelp();
    void toggleDarkMode();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildUi();
    QFrame* buildHeader();
    QFrame* buildStatusbar();
    void applyManualThemeColors();
    void onClose();
    void saveWindowGeometry() noexcept;
    // False while a run goes on: the user chose to let it run, or it is stopping first.
    bool mayCloseDuringRuns();
    void endForInstaller();

    std::shared_ptr<UiPrompts> prompts_;
    bool dark_mode_ = false;
    bool closed_ = false;
    bool close_after_runs_ = false;  // the window closes as soon as the runs have stopped
    RunController* runs_ = nullptr;
    UpdateController* updates_ = nullptr;
    ArchiveBrowser* browser_ = nullptr;
    SettingsDialog* settings_ = nullptr;
    QFrame* statusbar_ = nullptr;
    QAbstractButton* dark_mode_switch_ = nullptr;
    QPointer<HelpDialog> help_dialog_;
};

}  // namespace gui
