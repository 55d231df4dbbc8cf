// The profile settings dialog. Built once, hidden, with the main window; closing it only
// hides it, so its profile list and log panel exist for the whole run.
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "gui/app.hpp"

namespace gui {

void App::_build_settings_dialog() {
    _settings_dialog = new QDialog(this);
    _settings_dialog->setObjectName("settings_dialog");
    _settings_dialog->setWindowTitle(QStringLiteral("Einstellungen"));
    _settings_dialog->resize(1040, 720);

    auto* grid = new QGridLayout(_settings_dialog);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(10);

    auto* left = new QVBoxLayout;
    auto* heading = new QLabel(QStringLiteral("Profile"), _settings_dialog);
    QFont hf("Segoe UI", 10);
    hf.setBold(true);
    heading->setFont(hf);
    left->addWidget(heading);
    listbox = new QListWidget(_settings_dialog);
    listbox->setObjectName("listbox");
    listbox->setSelectionMode(QAbstractItemView::SingleSelection);
    listbox->setFixedWidth(QFontMetrics(listbox->font()).averageCharWidth() * 26 + 16);
    left->addWidget(listbox, 1);
    grid->addLayout(left, 0, 0);

    auto* right = new QVBoxLayout;
    right->addStretch(1);
    right->addWidget(new QLabel(QStringLiteral("Protokoll"), _settings_dialog));
    output = new QPlainTextEdit(_settings_dialog);
    output->setObjectName("output");
    output->setReadOnly(true);
    output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    output->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    right->addWidget(output, 1);
    grid->addLayout(right, 0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 1);

    _settings_dialog->hide();
}

void App::_open_settings() {
    if (!_settings_dialog) return;
    _settings_dialog->show();
    _settings_dialog->raise();
    _settings_dialog->activateWindow();
}

void App::_log(const QString& msg) {
    if (!output) return;
    output->setReadOnly(false);
    output->moveCursor(QTextCursor::End);
    output->insertPlainText(msg + QStringLiteral("\n"));
    output->verticalScrollBar()->setValue(output->verticalScrollBar()->maximum());
    output->setReadOnly(true);
}

void App::_refresh_profile_list(const std::optional<std::string>& select) {
    if (listbox) {
        const QSignalBlocker block(listbox);
        listbox->clear();
        for (const auto& n : _all_profile_names()) listbox->addItem(QString::fromStdString(n));
        if (select) {
            const auto found = listbox->findItems(QString::fromStdString(*select), Qt::MatchExactly);
            if (!found.isEmpty()) listbox->setCurrentItem(found.first());
        }
    }
    _refresh_archive_profile_combo();
}

}  // namespace gui
