#pragma once
// Asks for the mailbox folder a mail goes back into: the folders of its mailbox to choose
// from, the inbox preselected, or any folder name typed.
#include <QDialog>

#include <string>
#include <vector>

class QComboBox;

namespace gui {

class RestoreDialog : public QDialog {
    Q_OBJECT

public:
    RestoreDialog(const QString& subject, const QString& default_folder, const std::vector<std::string>& folders,
                  QWidget* parent);

signals:
    // "Wiederherstellen" with a folder name that is not blank (trimmed); the dialog closes.
    void restoreRequested(const QString& folder);

private:
    QComboBox* combo_;
};

}  // namespace gui
