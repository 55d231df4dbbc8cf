#pragma once
// The help dialog: name, version with "Nach Updates suchen", description and the maker.
#include <QDialog>

#include <memory>

class QPushButton;

namespace gui {

class UiPrompts;

class HelpDialog : public QDialog {
    Q_OBJECT

public:
    HelpDialog(std::shared_ptr<UiPrompts> prompts, QWidget* parent);

public slots:
    // While a check started here runs, its button is off and says so.
    void setUpdateCheckRunning(bool running);

signals:
    void checkForUpdatesRequested();

private:
    std::shared_ptr<UiPrompts> prompts_;
    QPushButton* check_button_;
};

}  // namespace gui
