/*
 * Builds an application-modal help window in its constructor and then leaves the work to signals.
 * A click on the update button goes out as a signal, and whoever runs the check answers through
 * setUpdateCheckRunning, which switches that button off and on. The logo's click goes through the
 * shared prompts object. The dialog deletes itself when it is closed, so a holder must keep a
 * guarded pointer such as QPointer.
 */
#include "gui/help_dialog.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <functional>

#include "gui/app.hpp"

namespace gui {

namespace {

// The header logo: a label that opens the maker's site on a left click.
class LinkLogo : public QLabel {
public:
    // on_click must hold a callable: the release handler calls it unchecked, and an empty
    // std::function would throw inside Qt's event handling.
    LinkLogo(std::function<void()> on_click, QWidget* parent) : QLabel(parent), on_click_(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        // Qt sends the release to the widget that took the press, even when the pointer has left
        // it. The rectangle test therefore lets the user drag off the logo to cancel the click.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) on_click_();
        QLabel::mouseReleaseEvent(e);
    }

private:
    std::function<void()> on_click_;
};

QFrame* hline(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

HelpDialog::HelpDialog(std::shared_ptr<UiPrompts> prompts, QWidget* parent)
    : QDialog(parent), prompts_(std::move(prompts)) {
    auto* dlg = this;
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setObjectName("help_dialog");
    dlg->setWindowTitle(QStringLiteral("Hilfe"));
    dlg->setWindowModality(Qt::ApplicationModal);

    auto* outer = new QVBoxLayout(dlg);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(0);

    auto* name = new QLabel(APP_TITLE, dlg);
    name->setFont(segoe(13, true));
    outer->addWidget(name, 0, Qt::AlignLeft);

    outer->addSpacing(2);
    auto* version_row = new QHBoxLayout;
    version_row->setSpacing(10);
    auto* version = new QLabel(QStringLiteral("Version: %1").arg(APP_VERSION), dlg);
    version->setObjectName("help_version");
    version_row->addWidget(version);
    check_button_ = new QPushButton(QStringLiteral("Nach Updates suchen"), dlg);
    check_button_->setObjectName("help_update_button");
    connect(check_button_, &QPushButton::clicked, this, &HelpDialog::checkForUpdatesRequested);
    version_row->addWidget(check_button_);
    version_row->addStretch(1);
    outer->addLayout(version_row);
    outer->addSpacing(12);

    outer->addWidget(hline(dlg));
    outer->addSpacing(12);

    auto* desc = new QLabel(
        QStringLiteral("Archiviert E-Mails, die älter als eine einstellbare Anzahl Tage sind: speichert sie "
                       "vollständig (inkl. Anhänge) als .eml-Datei in eine nach Absender-/Empfängername "
                       "sortierte Ordnerstruktur und verschiebt sie danach auf dem Server in einen "
                       "Papierkorb-Ordner, um das Postfach zu verkleinern."),
        dlg);
    desc->setObjectName("help_description");
    desc->setWordWrap(true);
    // The height of a wrapped label depends on its width; a fixed width gives the layout one
    // definite height.
    desc->setFixedWidth(380);
    desc->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    outer->addWidget(desc, 0, Qt::AlignLeft);

    outer->addSpacing(12);
    outer->addWidget(hline(dlg));
    outer->addSpacing(12);

    auto* made_by = new QLabel(QStringLiteral("Erstellt von"), dlg);
    made_by->setFont(segoe(9));
    outer->addWidget(made_by, 0, Qt::AlignLeft);

    const fs::path logo = ASSETS_DIR() / "help_logo.png";
    std::error_code ec;
    // The logo is optional: the error_code overload reports a missing file without throwing, and
    // isNull below catches one that Qt cannot decode.
    if (fs::is_regular_file(logo, ec)) {
        const QPixmap pm(QString::fromStdString(logo.string()));
        if (!pm.isNull()) {
            auto* img = new LinkLogo([this] { prompts_->open_url(QUrl(MAKER_WEBSITE_URL)); }, dlg);
            img->setObjectName("help_logo");
            img->setPixmap(pm);
            outer->addSpacing(2);
            outer->addWidget(img, 0, Qt::AlignLeft);
            outer->addSpacing(2);
        }
    }

    outer->addSpacing(16);
    auto* close = new QPushButton(QStringLiteral("Schließen"), dlg);
    close->setObjectName("help_close_button");
    close->setDefault(true);
    connect(close, &QPushButton::clicked, dlg, &QDialog::close);
    outer->addWidget(close, 0, Qt::AlignRight);

    // The dialog follows the layout's size hint, so it also adapts when the update button changes
    // to its longer text.
    outer->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
}

// Text and state both come from the argument, so repeated calls do no harm and a call before
// show() can take over a check already under way.
void HelpDialog::setUpdateCheckRunning(bool running) {
    check_button_->setEnabled(!running);
    check_button_->setText(running ? QStringLiteral("Suche nach Updates …") : QStringLiteral("Nach Updates suchen"));
}

}  // namespace gui
