/*
 * Builds the two application-modal windows of an update and leaves every decision to whoever
 * connects to them. The offer turns its buttons into signals: skipping and updating each emit one,
 * while "Später" and the close button only close the window. The progress window is passive: it
 * shows the percentage and text it is given and refuses to close until finish() lifts the lock.
 * Both delete themselves once closed, so code that keeps a pointer to one needs a guarded one such
 * as QPointer.
 */
#include "gui/update_dialogs.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/app.hpp"

namespace gui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

UpdateOfferDialog::UpdateOfferDialog(const update_client::UpdateInfo& info, QWidget* parent) : QDialog(parent) {
    auto* dlg = this;
    dlg->setObjectName("update_dialog");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(APP_TITLE);
    dlg->setWindowModality(Qt::ApplicationModal);

    auto* outer = new QVBoxLayout(dlg);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(0);

    auto* headline = new QLabel(QStringLiteral("Eine neue Version ist verfügbar: %1").arg(q(info.version)), dlg);
    headline->setObjectName("update_headline");
    headline->setTextFormat(Qt::PlainText);  // the version comes from the server
    QFont f("Segoe UI", 10);
    f.setBold(true);
    headline->setFont(f);
    outer->addWidget(headline, 0, Qt::AlignLeft);

    outer->addSpacing(2);
    auto* versions = new QLabel(QStringLiteral("Version: %1 -> %2").arg(APP_VERSION, q(info.version)), dlg);
    versions->setObjectName("update_versions");
    versions->setTextFormat(Qt::PlainText);
    versions->setStyleSheet(QStringLiteral("color: %1;").arg(HINT_COLOR));
    outer->addWidget(versions, 0, Qt::AlignLeft);
    outer->addSpacing(8);

    if (!info.notes.empty()) {
        auto* notes = new QLabel(q(info.notes), dlg);
        notes->setObjectName("update_notes");
        notes->setTextFormat(Qt::PlainText);
        notes->setWordWrap(true);
        // This width and the one given to heightForWidth() must stay equal; a height worked out
        // for a wider label would cut off the last lines of long notes.
        notes->setFixedWidth(360);
        // A fixed-size layout does not ask a wrapped label for its height at this width.
        notes->setMinimumHeight(notes->heightForWidth(360));
        notes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        outer->addWidget(notes, 0, Qt::AlignLeft);
        outer->addSpacing(8);
    }

    outer->addSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addStretch(1);
    auto* skip = new QPushButton(QStringLiteral("Diese Version überspringen"), dlg);
    skip->setObjectName("update_skip_button");
    auto* later = new QPushButton(QStringLiteral("Später"), dlg);
    later->setObjectName("update_later_button");
    auto* now = new QPushButton(QStringLiteral("Jetzt aktualisieren"), dlg);
    now->setObjectName("update_now_button");
    now->setDefault(true);
    row->addWidget(skip);
    row->addWidget(later);
    row->addWidget(now);
    outer->addLayout(row);

    // The signal goes out before closing, so a directly connected slot runs while the offer is
    // still on screen, and an error box it shows appears over it.
    connect(skip, &QPushButton::clicked, this, [this] {
        emit skipRequested();
        close();
    });
    connect(later, &QPushButton::clicked, this, &QDialog::close);
    // Here the order is reversed: the offer is gone before the slot opens the next modal window.
    // Emitting after close() works because WA_DeleteOnClose deletes through the event loop, not
    // inside close().
    connect(now, &QPushButton::clicked, this, [this] {
        close();
        emit updateRequested();
    });
    outer->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
}

DownloadProgressDialog::DownloadProgressDialog(QWidget* parent) : QDialog(parent) {
    auto* dlg = this;
    dlg->setObjectName("update_progress_dialog");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(APP_TITLE);
    dlg->setWindowModality(Qt::ApplicationModal);
    // This only takes away the button. A close request from the window system, such as Alt+F4,
    // still arrives and is refused in closeEvent().
    dlg->setWindowFlag(Qt::WindowCloseButtonHint, false);

    auto* outer = new QVBoxLayout(dlg);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(0);
    auto* label = new QLabel(QStringLiteral("Update wird heruntergeladen …"), dlg);
    label->setObjectName("update_progress_label");
    outer->addWidget(label, 0, Qt::AlignLeft);
    outer->addSpacing(8);
    auto* bar = bar_ = new QProgressBar(dlg);
    bar->setObjectName("update_progress_bar");
    // The bar expects whole percent. For a download of unknown size setPercent() is not called, so
    // the bar stays at 0 and only the byte text moves.
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setMinimumWidth(320);
    outer->addWidget(bar);
    outer->addSpacing(4);
    auto* bytes = bytes_ = new QLabel(dlg);
    bytes->setObjectName("update_progress_bytes");
    bytes->setStyleSheet(QStringLiteral("color: %1;").arg(HINT_COLOR));
    outer->addWidget(bytes, 0, Qt::AlignLeft);

    outer->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
}

void DownloadProgressDialog::setPercent(int percent) { bar_->setValue(percent); }
void DownloadProgressDialog::setBytesText(const QString& text) { bytes_->setText(text); }

void DownloadProgressDialog::finish() {
    // The flag must be set first: close() delivers the close event at once, and closeEvent() would
    // ignore it and leave the dialog open.
    may_close_ = true;
    close();
}

// The download must not be abandoned half-way by the user.
void DownloadProgressDialog::reject() {
    // Escape comes here without a close event, and QDialog::closeEvent() itself calls reject() on
    // a visible dialog, so both overrides have to test the same flag.
    if (may_close_) QDialog::reject();
}

void DownloadProgressDialog::closeEvent(QCloseEvent* e) {
    if (may_close_)
        QDialog::closeEvent(e);
    else
        e->ignore();
}

}  // namespace gui
