#pragma once
// Where the runs in progress stand: a line of text, a progress bar and "Abbrechen". Shown
// while a run goes on, hidden otherwise; the settings dialog and the main window each have one.
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace gui {

class RunController;
struct RunStatus;

class RunProgress : public QWidget {
    Q_OBJECT

public:
    // `prefix` names it and its children ("<prefix>_progress_row", "<prefix>_progress_label",
    // "<prefix>_progress_bar", "<prefix>_cancel_button");
    // a compact one keeps to one line, for the status bar.
    RunProgress(RunController* runs, const QString& prefix, bool compact, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void show_status(const RunStatus& status);
    void update_state();

    RunController* runs_;
    bool compact_;
    QLabel* label_;
    QProgressBar* bar_;
    QPushButton* cancel_;
};

}  // namespace gui
