/*
 * Builds the whole dialog in its constructor and leaves the rest to two button connections. The
 * folder list and the typed text share one editable combo box, and only its current text counts
 * when the user confirms. The result leaves through restoreRequested, after the dialog has been
 * accepted; cancelling emits nothing of its own.
 */
#include "gui/restore_dialog.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/text.hpp"
#include "gui/app.hpp"

namespace gui {

RestoreDialog::RestoreDialog(const QString& subject, const QString& default_folder,
                             const std::vector<std::string>& folders, QWidget* parent)
    : QDialog(parent) {
    // The dialog deletes itself once closed, so a caller must not keep a plain pointer to it.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("restore_dialog");
    setWindowTitle(QStringLiteral("In Postfach wiederherstellen"));
    setWindowModality(Qt::ApplicationModal);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(14, 14, 14, 14);
    v->setSpacing(0);
    auto* mail = new QLabel(QStringLiteral("Mail: %1").arg(subject), this);
    mail->setObjectName("restore_mail_label");
    // The subject comes from a mail, so any markup in it is shown as text.
    mail->setTextFormat(Qt::PlainText);
    mail->setWordWrap(true);
    mail->setMaximumWidth(360);
    v->addWidget(mail);
    v->addSpacing(8);
    v->addWidget(new QLabel(QStringLiteral("Zielordner:"), this));
    v->addSpacing(2);

    combo_ = new QComboBox(this);
    combo_->setObjectName("restore_folder_combo");
    combo_->setEditable(true);
    // Return in the edit field would otherwise add the typed name to the list.
    combo_->setInsertPolicy(QComboBox::NoInsert);
    QStringList names;
    for (const auto& f : folders) names << QString::fromStdString(f);
    combo_->addItems(names);
    combo_->setMinimumWidth(QFontMetrics(combo_->font()).averageCharWidth() * 38 + 34);
    // The default folder wins when the list is empty or holds exactly that spelling. With "Archiv"
    // and "INBOX" listed and "Inbox" as default, "Archiv" is preselected.
    const QString initial = names.isEmpty() || names.contains(default_folder) ? default_folder : names.first();
    combo_->setCurrentText(initial);
    v->addWidget(combo_);
    v->addSpacing(14);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    auto* restore = new QPushButton(QStringLiteral("&Wiederherstellen"), this);
    restore->setObjectName("restore_confirm_button");
    restore->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel->setObjectName("restore_cancel_button");
    cancel->setAutoDefault(false);  // Return restores unless the focus is on "Abbrechen"
    buttons->addWidget(restore);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    v->addLayout(buttons);
    reserve_title_width(v, windowTitle());
    v->setSizeConstraint(QLayout::SetFixedSize);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(restore, &QPushButton::clicked, this, [this] {
        const QString folder = QString::fromStdString(tavolin::trim(combo_->currentText().toStdString()));
        // A blank name leaves the dialog open and emits nothing.
        if (folder.isEmpty()) return;
        accept();
        emit restoreRequested(folder);
    });
}

}  // namespace gui
