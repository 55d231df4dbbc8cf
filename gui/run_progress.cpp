/*
 * Shows the controller's runs as a bar, a text and a cancel button, and hides itself when none is
 * going. The progress signal drives only the bar; text, button and visibility are read from the
 * controller whenever stateChanged arrives. When a manual and an automatic run overlap, the row
 * shows whichever reported last.
 */
#include "gui/run_progress.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/run_controller.hpp"

namespace gui {

// `prefix` sets the object names, so several rows can be told apart. The controller is not owned
// and must outlive the widget's use of it.
RunProgress::RunProgress(RunController* runs, const QString& prefix, bool compact, QWidget* parent)
    : QWidget(parent), runs_(runs), compact_(compact) {
    setObjectName(prefix + QStringLiteral("_progress_row"));
    label_ = new QLabel(this);
    label_->setObjectName(prefix + QStringLiteral("_progress_label"));
    label_->setTextFormat(Qt::PlainText);  // folder and profile names
    bar_ = new QProgressBar(this);
    bar_->setObjectName(prefix + QStringLiteral("_progress_bar"));
    bar_->setRange(0, 0);
    bar_->setTextVisible(true);
    cancel_ = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel_->setObjectName(prefix + QStringLiteral("_cancel_button"));
    cancel_->setAutoDefault(false);
    cancel_->setToolTip(
        QStringLiteral("Hält den Lauf nach den Mails an, die gerade in Arbeit sind; die übrigen bleiben auf dem Server."));
    if (compact_) {
        // One line in the status bar: bar and button first, the text takes what room is left.
        auto* h = new QHBoxLayout(this);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        bar_->setFixedWidth(160);
        label_->setMinimumWidth(40);
        // A long text would otherwise widen the whole row; ignoring its size hint lets the label
        // shrink to 40 pixels.
        label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        h->addWidget(bar_);
        h->addWidget(cancel_);
        h->addSpacing(4);
        h->addWidget(label_, 1);
    } else {
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(0, 2, 0, 4);
        v->setSpacing(2);
        label_->setWordWrap(true);
        v->addWidget(label_);
        auto* h = new QHBoxLayout;
        h->setSpacing(6);
        h->addWidget(bar_, 1);
        h->addWidget(cancel_);
        v->addLayout(h);
    }
    connect(cancel_, &QPushButton::clicked, runs_, &RunController::cancel);
    connect(runs_, &RunController::progress, this, &RunProgress::show_status);
    connect(runs_, &RunController::stateChanged, this, &RunProgress::update_state);
    // Stays hidden until a stateChanged finds a run going.
    setVisible(false);
}

void RunProgress::show_status(const RunStatus& status) {
    if (status.found < 0) {
        bar_->setRange(0, 0);  // not known yet: a busy bar
    } else {
        // A range of 0 to 0 would mean a busy bar, so an empty folder gets 0 to 1 and value 1,
        // shown as full. `done` is capped at `found`: 12 of 10 shows as 10.
        bar_->setRange(0, std::max(status.found, 1));
        bar_->setValue(status.found == 0 ? 1 : std::min(status.done, status.found));
    }
}

void RunProgress::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (compact_) update_state();  // the elided text follows the room it has
}

void RunProgress::update_state() {
    const bool busy = runs_->busy();
    // Back to the busy bar, so the next run does not open with the old count.
    if (!busy) bar_->setRange(0, 0);
    setVisible(busy);
    const QString text = busy ? runs_->statusText() : QString();
    if (compact_) {
        label_->setToolTip(text);
        // The shortened text uses at least 40 pixels, even before the layout has given the label
        // its width. The tooltip keeps the full text.
        label_->setText(label_->fontMetrics().elidedText(text, Qt::ElideRight, std::max(40, label_->width())));
    } else {
        label_->setText(text);
    }
    // Once a cancel has been asked for, the button is disabled and says so until the controller no
    // longer reports cancelling.
    const bool cancelling = busy && runs_->cancelling();
    cancel_->setEnabled(busy && !cancelling);
    cancel_->setText(cancelling ? QStringLiteral("Wird abgebrochen …") : QStringLiteral("Abbrechen"));
}

}  // namespace gui
