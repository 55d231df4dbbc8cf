// The profile settings dialog. Built once, hidden, with the main window; closing it only
// hides it, so its profile list and log panel exist for the whole run.
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <climits>
#include <system_error>
#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "dpapi/dpapi.hpp"
#include "gui/post.hpp"
#include "gui/run_controller.hpp"
#include "gui/run_progress.hpp"
#include "gui/settings_dialog.hpp"
#include "app_settings/app_settings.hpp"
#include "common/clock.hpp"

namespace gui {

namespace {

// Builds the profile settings dialog and carries out what its buttons ask for. buildDialog creates
// the widgets once and files the inputs under string keys in `fields_` and `switches_`; fillForm
// and formValues move values between these maps and a ProfileForm, which collectConfig turns into
// the record to store. `current_profile_` decides which folder is saved, copied, deleted or run;
// loadProfile sets it and clears it again when the settings cannot be read. A run first goes
// through saveProfile and then to the RunController, whose signals feed the log panel and the
// start buttons.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string u(const QString& s) { return s.toStdString(); }
QString detail(const std::exception& e) { return q(tavolin::error_detail(e)); }

QFont heading_font() {
    QFont f("Segoe UI", 10);
    f.setBold(true);
    return f;
}

// The property that marks a hint with its own wrap width (fitHintsToForm may narrow it).
constexpr const char* HINT_WRAP = "tavolinHintWrap";

QLabel* hint_label(const QString& text, QWidget* parent, int wrap = 520) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    // A fixed width lets the layout ask the height for exactly that width; a wrapped label
    // left to the grid is cut off.
    l->setFixedWidth(wrap);
    // The intended width is kept on the label itself, because fitHintsToForm overwrites the fixed
    // width and needs the original to return to.
    l->setProperty(HINT_WRAP, wrap);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(HINT_COLOR));
    return l;
}

// Calls fn when the watched widget loses the keyboard focus.
class FocusOutFilter : public QObject {
public:
    // The filter belongs to its parent. Given the watched field as parent, it lives exactly as
    // long as that field.
    FocusOutFilter(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (ev->type() == QEvent::FocusOut) fn_();
        // The event is passed on, not swallowed, so the field still does its own work on losing
        // the focus.
        return QObject::eventFilter(obj, ev);
    }

private:
    std::function<void()> fn_;
};

// Can still be null when there is no screen at all, so the caller has to test it.
QScreen* screen_of(QWidget* w) { return w->screen() ? w->screen() : QGuiApplication::primaryScreen(); }

QPushButton* plain_button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    // In a dialog Return would otherwise press a button while typing in a field.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

// Copies a folder tree with file contents and time stamps.
void copy_tree(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    // The target must be new. A false result without an error code means the folder was already
    // there, and that gets its own exception type: duplicateSelectedProfile relies on it to tell a
    // foreign folder from its own half-made copy.
    if (!tavolin::create_private_directory(dst, ec)) {
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(dst));
        throw tavolin::FileExistsError("Ein Profil mit diesem Namen existiert bereits.");
    }
    // Source and target pairs in the order they are met, a folder always ahead of its subfolders.
    // With p, p/a, p/a/b the reverse walk at the end sets the times of b, then a, then p.
    std::vector<std::pair<fs::path, fs::path>> dirs{{src, dst}};
    fs::recursive_directory_iterator it(src, ec);
    if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(src));
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(src));
        // The path below the source root is hung under the target: for the root p, the entry
        // p/a/x.txt becomes a/x.txt in `dst`.
        const fs::path rel = fs::relative(it->path(), src, ec);
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(it->path()));
        const fs::path target = dst / rel;
        if (it->is_directory(ec)) {
            tavolin::create_private_directory(target, ec);
            if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(target));
            dirs.emplace_back(it->path(), target);
            continue;
        }
        // With no options given, a target file that already exists is an error instead of being
        // overwritten.
        fs::copy_file(it->path(), target, fs::copy_options::none, ec);
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(target));
        const auto t = fs::last_write_time(it->path(), ec);
        if (!ec) fs::last_write_time(target, t, ec);
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(target));
    }
    // Folders last, deepest first: adding their entries changed their times.
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
        // A folder time that cannot be carried over does not fail the copy, whereas one of a file
        // does.
        const auto t = fs::last_write_time(d->first, ec);
        if (!ec) fs::last_write_time(d->second, t, ec);
    }
}

}  // namespace

// ---- building ------------------------------------------------------------------------------

int SettingsDialog::rowEntry(QWidget* parent, int row, const QString& label, const std::string& key, const QString& show,
                    const QString& hint) {
    // The parent must already have a QGridLayout, as the cast is not checked at run time.
    auto* grid = static_cast<QGridLayout*>(parent->layout());
    auto* l = new QLabel(label, parent);
    grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* e = new QLineEdit(parent);
    e->setObjectName(q(key));
    // Only whether `show` is empty counts, not which character it holds: any text hides the input.
    if (!show.isEmpty()) e->setEchoMode(QLineEdit::Password);
    grid->addWidget(e, row, 1);
    // The key is what ties the field to the rest: formValues and fillForm look it up here, so a
    // new entry needs the same key in both.
    fields_[key] = e;
    ++row;
    if (!hint.isEmpty()) {
        auto* h = hint_label(hint, parent);
        h->setObjectName(q(key + "_hint"));
        h->setContentsMargins(0, 0, 0, 2);
        grid->addWidget(h, row, 1, Qt::AlignLeft | Qt::AlignTop);
        ++row;
    }
    // The next free row goes back to the caller. Starting at row 5, an entry with a hint fills 5
    // and 6 and returns 7; without a hint it returns 6.
    return row;
}

// `runs_` must be set before the widgets are built, since buildDialog passes it to the progress
// row. The connections come last because their handlers use the log panel and the start buttons.
SettingsDialog::SettingsDialog(std::shared_ptr<UiPrompts> prompts, RunController* runs, QWidget* parent)
    : QDialog(parent), prompts_(std::move(prompts)), runs_(runs) {
    buildDialog();
    connect(runs_, &RunController::lines, this, &SettingsDialog::log);
    connect(runs_, &RunController::manualFinished, this, [this](const QString& entry) {
        if (!entry.isEmpty()) log(entry);
    });
    connect(runs_, &RunController::autoFinished, this, &SettingsDialog::log);
    connect(runs_, &RunController::cancelRequested, this, [this] {
        log(QStringLiteral("Lauf wird abgebrochen – die Mails, die gerade in Arbeit sind, werden noch abgeschlossen …"));
    });
    // Only a manual run locks the start buttons; during an automatic one they stay usable, and
    // runEngine does its own checks again.
    connect(runs_, &RunController::stateChanged, this, [this] {
        const bool manual = runs_->manualRunning();
        run_preview_button_->setEnabled(!manual);
        run_now_button_->setEnabled(!manual);
    });
}

SettingsDialog::~SettingsDialog() = default;

// Needs the finished dialog, as it styles the list and the log panel through their pointers.
void SettingsDialog::applyThemeColors(bool dark) {
    const QString bg = dark ? TEXT_BG_DARK : "white";
    const QString fg = dark ? TEXT_FG_DARK : "black";
    const QString sheet = QStringLiteral("%1 { background-color: %2; color: %3; }");
    profile_list_->setStyleSheet(sheet.arg("QListWidget", bg, fg));
    output_->setStyleSheet(sheet.arg("QPlainTextEdit", bg, fg));
}

void SettingsDialog::buildDialog() {
    setObjectName("settings_dialog");
    setWindowTitle(QStringLiteral("Einstellungen"));
    setModal(false);

    auto* outer = new QGridLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setHorizontalSpacing(10);

    // Left column: the profiles.
    auto* left = new QVBoxLayout;
    left->setSpacing(4);
    auto* heading = new QLabel(QStringLiteral("Profile"), this);
    heading->setFont(heading_font());
    left->addWidget(heading, 0, Qt::AlignLeft);
    profile_list_ = new QListWidget(this);
    profile_list_->setObjectName("listbox");
    profile_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    const QFontMetrics lfm(profile_list_->font());
    // Measured in characters of the list's own font, so the column grows with a larger font.
    profile_list_->setFixedWidth(lfm.averageCharWidth() * 26 + 16);
    profile_list_->setMinimumHeight(lfm.lineSpacing() * 8);
    profile_list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Any change of the selection loads a profile. Code that moves the selection itself therefore
    // blocks the list's signals and loads explicitly.
    connect(profile_list_, &QListWidget::itemSelectionChanged, this, [this] { onSelectProfile(); });
    connect(profile_list_, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { showProfileContextMenu(pos); });
    left->addWidget(profile_list_, 1);
    profile_context_menu_ = new QMenu(profile_list_);
    profile_context_menu_->setObjectName("profile_context_menu");
    profile_context_menu_->setTearOffEnabled(false);
    profile_context_menu_->addAction(QStringLiteral("Duplizieren"), this, [this] { duplicateSelectedProfile(); });

    // Two buttons of equal width filling the column.
    auto button_pair = [&](QPushButton*& a, const QString& ta, QPushButton*& b, const QString& tb) {
        auto* row = new QHBoxLayout;
        a = plain_button(ta, this);
        b = plain_button(tb, this);
        row->addWidget(a, 1);
        row->addWidget(b, 1);
        left->addLayout(row);
    };
    // These have no value until button_pair assigns them through its references, so names and
    // connections can only follow after it.
    QPushButton *new_profile_button, *delete_profile_button, *export_button, *import_button;
    button_pair(new_profile_button, QStringLiteral("&Neu"), delete_profile_button, QStringLiteral("&Löschen"));
    button_pair(export_button, QStringLiteral("E&xportieren…"), import_button, QStringLiteral("&Importieren…"));
    new_profile_button->setObjectName("new_profile_button");
    delete_profile_button->setObjectName("delete_profile_button");
    export_button->setObjectName("export_button");
    import_button->setObjectName("import_button");
    connect(new_profile_button, &QPushButton::clicked, this, [this] { newProfile(); });
    connect(delete_profile_button, &QPushButton::clicked, this, [this] { deleteProfile(); });
    connect(export_button, &QPushButton::clicked, this, [this] { exportProfile(); });
    connect(import_button, &QPushButton::clicked, this, [this] { importProfile(); });
    outer->addLayout(left, 0, 0);

    // Right column: the form.
    auto* form = new QWidget(this);
    form->setObjectName("settings_form");
    auto* grid = new QGridLayout(form);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    grid->setColumnStretch(1, 1);
    auto add_heading = [&](const QString& text, int row) {
        auto* h = new QLabel(text, form);
        h->setFont(heading_font());
        h->setContentsMargins(0, 8, 0, 2);
        grid->addWidget(h, row, 0, 1, 2, Qt::AlignLeft);
    };
    // `top` is extra space above the box, used to set it apart from the rows before it. Like the
    // text fields, the box is filed under its key for formValues and fillForm.
    auto add_check = [&](const QString& text, const std::string& key, int row, int top) {
        auto* c = new QCheckBox(text, form);
        c->setObjectName(q(key));
        c->setContentsMargins(0, top, 0, 2);
        switches_[key] = c;
        grid->addWidget(c, row, 0, 1, 2, Qt::AlignLeft);
        return c;
    };

    // `r` is the next free grid row throughout. Helpers that may need several rows take it and
    // return the new value, single rows use r++; a row added without advancing it would lie on top
    // of its neighbour.
    int r = 0;
    r = rowEntry(form, r, QStringLiteral("Server"), "imap_server");
    r = rowEntry(form, r, QStringLiteral("Port"), "imap_port");
    r = rowEntry(form, r, QStringLiteral("Benutzername"), "username");
    r = buildSignInRows(form, r);
    // Remembered so that the password's label, field and hint can be collected as one group, from
    // this row up to the next free one.
    const int password_row = r;
    r = rowEntry(form, r, QStringLiteral("Passwort"), "password", QStringLiteral("*"),
                   QStringLiteral("Leer lassen, um das gespeicherte Passwort zu behalten."));
    password_rows_ = gridRowWidgets(form, password_row, r);
    add_heading(QStringLiteral("Postfach-Ordner"), r++);
    r = rowEntry(form, r, QStringLiteral("Posteingang"), "inbox_folder");
    r = rowEntry(form, r, QStringLiteral("Gesendet (optional)"), "sent_folder", {},
                   QStringLiteral("Leer lassen, wenn der Gesendet-Ordner nicht durchsucht werden soll."));
    r = rowEntry(form, r, QStringLiteral("Papierkorb"), "trash_folder", {},
                   QStringLiteral("Zielordner für archivierte Mails auf dem Server. Sollte ausschließlich für "
                                  "Tavolin verwendet werden."));
    auto* list_folders_button = plain_button(QStringLiteral("&Ordner auflisten"), form);
    list_folders_button->setObjectName("list_folders_button");
    connect(list_folders_button, &QPushButton::clicked, this, [this] { listFolders(); });
    {
        auto* holder = new QWidget(form);
        auto* hl = new QHBoxLayout(holder);
        hl->setContentsMargins(0, 0, 0, 4);
        hl->addWidget(list_folders_button);
        hl->addStretch(1);
        grid->addWidget(holder, r++, 1);
    }
    add_check(QStringLiteral("&Papierkorb nach jedem Lauf vollständig leeren (sofortige Speicherplatz-Freigabe)"),
              "empty_trash_after_move", r++, 4);
    add_heading(QStringLiteral("Archivierung"), r++);
    r = rowEntry(form, r, QStringLiteral("Mails archivieren nach (Tagen)"), "archive_after_days");

    // The local target: always on, the box only says so.
    {
        auto* lt = new QWidget(form);
        auto* ll = new QHBoxLayout(lt);
        ll->setContentsMargins(0, 2, 0, 2);
        ll->setSpacing(4);
        auto* c = new QCheckBox(lt);
        c->setObjectName("local_target_enabled");
        c->setChecked(true);
        c->setEnabled(false);
        // Filed with the other switches, but formValues does not read it and fillForm does not set
        // it: its state has no effect on what is saved.
        switches_["local_target_enabled"] = c;
        ll->addWidget(c);
        ll->addWidget(new QLabel(QStringLiteral("Zielordner (lokal)"), lt));
        ll->addStretch(1);
        grid->addWidget(lt, r, 0);
        auto* rt = new QWidget(form);
        auto* rl = new QHBoxLayout(rt);
        rl->setContentsMargins(0, 2, 0, 2);
        rl->setSpacing(4);
        auto* e = new QLineEdit(rt);
        e->setObjectName("target_dir");
        // Built by hand because a button shares its cell. It still has to be filed under its key,
        // or the folder would be missing from the saved settings.
        fields_["target_dir"] = e;
        rl->addWidget(e, 1);
        auto* browse_target_button = plain_button(QStringLiteral("&Durchsuchen…"), rt);
        browse_target_button->setObjectName("browse_target_button");
        connect(browse_target_button, &QPushButton::clicked, this, [this] { browseTargetDir(); });
        rl->addWidget(browse_target_button);
        grid->addWidget(rt, r++, 1);
    }
    {
        auto* note = hint_label(
            QStringLiteral("Lokale Speicherung ist aus Datensicherheits-/Aufbewahrungsgründen immer aktiv."), form);
        note->setObjectName("local_target_note");
        note->setContentsMargins(0, 0, 0, 4);
        grid->addWidget(note, r++, 1, Qt::AlignLeft);
    }

    r = buildOnlineRows(form, r);

    add_check(QStringLiteral("Archivierte Mails nach einer festen Anzahl Jahre &endgültig löschen"),
              "delete_after_years_enabled", r++, 8);
    r = rowEntry(form, r, QStringLiteral("Endgültig löschen nach (Jahren)"), "delete_after_years", {},
                   QStringLiteral("Standard 10 Jahre, änderbar. Hinweis: Bei geschäftlicher Mail (Rechnungen, "
                                  "Aufträge) greifen in Deutschland gesetzliche Aufbewahrungspflichten von 6–10 "
                                  "Jahren (HGB/AO)."));

    // The button row with the automatic interval group.
    {
        auto* br = new QWidget(form);
        br->setObjectName("settings_button_row");
        auto* bl = new QHBoxLayout(br);
        bl->setContentsMargins(0, 10, 0, 4);
        bl->setSpacing(0);
        auto* save_button = plain_button(QStringLiteral("&Speichern"), br);
        save_button->setObjectName("save_button");
        run_preview_button_ = plain_button(QStringLiteral("&Vorschau (Testlauf)"), br);
        run_preview_button_->setObjectName("run_preview_button");
        run_now_button_ = plain_button(QStringLiteral("&Jetzt archivieren"), br);
        run_now_button_->setObjectName("run_now_button");
        for (auto* b : {save_button, run_preview_button_, run_now_button_}) {
            bl->addWidget(b);
            bl->addSpacing(6);
        }
        bl->addSpacing(24);
        auto_interval_switch_ = new QCheckBox(QStringLiteral("&Automatisch alle"), br);
        auto_interval_switch_->setObjectName("auto_interval_var");
        // Set before the toggled signal is connected, so that showing the stored setting does not
        // save it again and restart the timer.
        auto_interval_switch_->setChecked(app_settings::get_auto_interval_enabled());
        bl->addWidget(auto_interval_switch_);
        bl->addSpacing(6);
        auto_interval_minutes_ = new QLineEdit(QString::number(app_settings::get_auto_interval_minutes()), br);
        auto_interval_minutes_->setObjectName("auto_interval_minutes_var");
        auto_interval_minutes_->setFixedWidth(QFontMetrics(auto_interval_minutes_->font()).averageCharWidth() * 4 +
                                                 14);
        bl->addWidget(auto_interval_minutes_);
        bl->addSpacing(2);
        bl->addWidget(new QLabel(QStringLiteral("Minuten prüfen"), br));
        bl->addStretch(1);
        grid->addWidget(br, r++, 0, 1, 2);
        // The prefix "run" gives the row the name "run_progress_row", which runEngine searches for
        // to scroll it into view.
        grid->addWidget(new RunProgress(runs_, QStringLiteral("run"), false, form), r++, 0, 1, 2);

        connect(save_button, &QPushButton::clicked, this, [this] { saveProfile(); });
        connect(run_preview_button_, &QPushButton::clicked, this, [this] { runEngine(true); });
        connect(run_now_button_, &QPushButton::clicked, this, [this] { runEngine(false); });
        connect(auto_interval_switch_, &QCheckBox::toggled, this, [this] { onAutoIntervalToggle(); });
        // The period is confirmed by Return and by leaving the field, each time.
        connect(auto_interval_minutes_, &QLineEdit::returnPressed, this,
                [this] { onAutoIntervalMinutesChanged(); });
        // Leaving the field counts as confirming it even when the text is unchanged. The filter is
        // owned by the field it watches.
        auto_interval_minutes_->installEventFilter(
            new FocusOutFilter(auto_interval_minutes_, [this] { onAutoIntervalMinutesChanged(); }));
    }

    {
        auto* l = new QLabel(QStringLiteral("Protokoll"), form);
        l->setContentsMargins(0, 4, 0, 0);
        grid->addWidget(l, r++, 0, Qt::AlignLeft);
    }
    output_ = new QPlainTextEdit(form);
    output_->setObjectName("output");
    output_->setReadOnly(true);
    output_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    output_->setWordWrapMode(QTextOption::WordWrap);
    output_->setMinimumHeight(QFontMetrics(output_->font()).lineSpacing() * 5);
    grid->addWidget(output_, r, 0, 1, 2);
    // The log panel takes all the spare height; without the stretch it would be spread over all
    // the rows.
    grid->setRowStretch(r, 1);

    // The form scrolls when the dialog is kept within a small main window.
    auto* form_scroll = new QScrollArea(this);
    form_scroll->setObjectName("settings_form_scroll");
    form_scroll->setFrameShape(QFrame::NoFrame);
    // Lets the form fill the visible area when there is room, and scroll only below its minimum
    // size. The name given above is how fitToWindow, fitHintsToForm and runEngine find this area.
    form_scroll->setWidgetResizable(true);
    form_scroll->setWidget(form);
    outer->addWidget(form_scroll, 0, 1);
    outer->setColumnStretch(1, 1);
    outer->setRowStretch(0, 1);

    // Until a profile is loaded the form shows default values. fillForm leaves out the sign-in
    // part, so setAuthVars adds it from the default config.
    profile_transfer::ProfileForm initial;
    initial.target_dir = engine::DEFAULT_TARGET_DIR;
    fillForm(initial);
    setAuthVars(engine::DEFAULT_CONFIG);
    updateOnlineTargetFieldsVisibility();
    // The WebDAV rows line up with the form's own entries.
    {
        // The widest label among the cells that take up column 0 alone. Headings and check boxes
        // span two columns and are left out: with labels of 80 and 190 pixels and a box of 600,
        // the result is 190.
        int label_width = 0;
        for (int i = 0; i < grid->count(); ++i) {
            int row = 0, col = 0, rows = 0, cols = 0;
            grid->getItemPosition(i, &row, &col, &rows, &cols);
            if (col == 0 && cols == 1) label_width = std::max(label_width, grid->itemAt(i)->sizeHint().width());
        }
        if (auto* sub = online_webdav_frame_ ? qobject_cast<QGridLayout*>(online_webdav_frame_->layout()) : nullptr)
            sub->setColumnMinimumWidth(0, label_width);
    }
    // Wrapped labels get the height of all their lines (the grid asks only their size hint).
    for (auto* l : findChildren<QLabel*>())
        if (l->wordWrap()) l->setMinimumHeight(l->heightForWidth(l->width()));
    fitToWindow();
    // The form, not the list, takes the keyboard first: a list with the focus marks an entry
    // that looks chosen while no profile is loaded.
    fields_.at("imap_server")->setFocus();
    hide();
}

void SettingsDialog::fitToWindow() {
    // Its content's size, but never larger than the main window (nor the screen): the form
    // scrolls instead.
    auto* scroll = findChild<QScrollArea*>("settings_form_scroll");
    // A scroll area caps its own size hint, so the form inside is asked directly. Otherwise the
    // dialog would open too small and scroll even where there is room.
    const QSize content = scroll && scroll->widget() ? scroll->widget()->sizeHint() : QSize();
    const QSize want = sizeHint()
                           .expandedTo(QSize(content.width() + profile_list_->width() + 60, content.height() + 20))
                           .expandedTo(QSize(1040, 720));
    QWidget* main = parentWidget() ? parentWidget() : this;
    QSize room = main->size();
    if (QScreen* screen = screen_of(main)) room = room.boundedTo(screen->availableGeometry().size() - QSize(20, 60));
    // The lower limit is applied last and so wins over the main window's size. Wanting 1040 x 720,
    // a main window of 900 x 650 on a large screen gives 900 x 650, and one of 500 x 350 gives 600
    // x 400.
    resize(want.boundedTo(room).expandedTo(QSize(600, 400)));
    // Only now, as the width left for the hints depends on the new size.
    fitHintsToForm();
}

void SettingsDialog::fitHintsToForm() {
    // The hints wrap narrower where the form would otherwise scroll sideways (a wider font, a
    // small main window); first back to their own width, for a window that has grown.
    auto* scroll = findChild<QScrollArea*>("settings_form_scroll");
    if (!scroll || !scroll->widget()) return;
    std::vector<QLabel*> hints;
    for (auto* l : scroll->widget()->findChildren<QLabel*>())
        if (l->property(HINT_WRAP).isValid()) hints.push_back(l);
    auto wrap_at = [](QLabel* l, int w) {
        l->setFixedWidth(w);
        // The height goes with the width: narrower text needs more lines, and with the old height
        // the last ones would be cut off.
        l->setMinimumHeight(l->heightForWidth(w));
    };
    // Without this return to the original widths, every call could only narrow the hints further
    // and a larger window would never widen them.
    for (auto* l : hints) wrap_at(l, l->property(HINT_WRAP).toInt());
    // A hidden dialog lays out at its next show only: placed now at its new size.
    if (layout()) {
        layout()->activate();
        layout()->setGeometry(rect());
    }
    // The width of the vertical scroll bar is taken off whether it shows or not, so its appearance
    // cannot push the form back into sideways scrolling.
    const int view = scroll->width() - scroll->verticalScrollBar()->sizeHint().width();
    const int over = scroll->widget()->minimumSizeHint().width() - view;
    if (over <= 0) return;
    // Each hint gives up the whole excess, not a share of it, since hints stacked in one column
    // make it narrower only together. If the form needs 760 pixels and 700 are there, 520 becomes
    // 460; with 250 too many it stops at 320.
    for (auto* l : hints) wrap_at(l, std::max(320, l->width() - over));
}

void SettingsDialog::openDialog() {
    // Fitted only when it was hidden, so a dialog that is already open keeps the size the user
    // gave it and just comes to the front.
    if (!isVisible()) fitToWindow();
    show();
    raise();
    activateWindow();
}

void SettingsDialog::log(const QString& msg) {
    if (!output_) return;
    output_->setReadOnly(false);
    // The text goes in at the cursor, which a click in the panel may have moved, so it is first
    // put at the end. The message is inserted as plain text: markup characters in a folder name or
    // an error appear as they are.
    output_->moveCursor(QTextCursor::End);
    output_->insertPlainText(msg + QStringLiteral("\n"));
    output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
    output_->setReadOnly(true);
}

// ---- the form --------------------------------------------------------------------------------

profile_transfer::ProfileForm SettingsDialog::formValues() const {
    profile_transfer::ProfileForm f;
    // A key without a field yields an empty text, and the matching helper for switches yields
    // false, so reading the form never throws for a missing widget.
    auto text = [this](const char* key) {
        const auto it = fields_.find(key);
        return it == fields_.end() ? std::string() : u(it->second->text());
    };
    auto on = [this](const char* key) {
        const auto it = switches_.find(key);
        return it != switches_.end() && it->second->isChecked();
    };
    f.imap_server = text("imap_server");
    f.imap_port = text("imap_port");
    f.username = text("username");
    f.password = text("password");
    f.inbox_folder = text("inbox_folder");
    f.sent_folder = text("sent_folder");
    f.trash_folder = text("trash_folder");
    f.empty_trash_after_move = on("empty_trash_after_move");
    f.archive_after_days = text("archive_after_days");
    f.target_dir = text("target_dir");
    f.online_target_enabled = on("online_target_enabled");
    // The type is held in a member, not in one of the mapped widgets, so changing it does not go
    // through `fields_`.
    f.online_target_type = u(online_target_type_);
    f.online_webserver_url = text("online_webserver_url");
    f.online_webserver_username = text("online_webserver_username");
    f.online_webserver_password = text("online_webserver_password");
    f.delete_after_years_enabled = on("delete_after_years_enabled");
    f.delete_after_years = text("delete_after_years");
    return f;
}

// Fills every field but the online ones (those are setOnlineTargetVars') and the local
// target box, which never changes.
void SettingsDialog::fillForm(const profile_transfer::ProfileForm& f) {
    // Keys without a widget are skipped silently; a misspelt one therefore shows up as a field
    // that is not filled, not as an error.
    auto set = [this](const char* key, const std::string& v) {
        if (const auto it = fields_.find(key); it != fields_.end()) it->second->setText(q(v));
    };
    auto check = [this](const char* key, bool v) {
        if (const auto it = switches_.find(key); it != switches_.end()) it->second->setChecked(v);
    };
    set("imap_server", f.imap_server);
    set("imap_port", f.imap_port);
    set("username", f.username);
    set("password", f.password);
    set("inbox_folder", f.inbox_folder);
    set("sent_folder", f.sent_folder);
    set("trash_folder", f.trash_folder);
    check("empty_trash_after_move", f.empty_trash_after_move);
    set("archive_after_days", f.archive_after_days);
    set("target_dir", f.target_dir);
    check("delete_after_years_enabled", f.delete_after_years_enabled);
    set("delete_after_years", f.delete_after_years);
}

// Takes what is on the screen, not what is stored. saveProfile writes it, and listFolders uses it
// to query with settings that have not been saved yet. The sign-in part is no member of
// ProfileForm and is added separately.
engine::Config SettingsDialog::collectConfig() {
    engine::Config record = profile_transfer::collect_config(formValues());
    addAuthSettings(record);
    return record;
}

// Stops at the first group with a problem, so the user gets one box at a time. The online fields
// count only while their target is switched on; half-filled ones do not block a save otherwise.
bool SettingsDialog::validateFields() {
    if (const auto problem = profile_transfer::validate_form(formValues())) {
        prompts_->show_error(this, QStringLiteral("Ungültige Eingabe"), q(*problem));
        return false;
    }
    if (!validateSignInFields()) return false;
    if (switches_.at("online_target_enabled")->isChecked() && !validateOnlineFields()) return false;
    return true;
}

// ---- profiles ------------------------------------------------------------------------------

void SettingsDialog::refreshProfileList(const std::optional<std::string>& select) {
    bool load = false;
    if (profile_list_) {
        // Clearing and selecting would each report a selection change and load a profile halfway
        // through. Loading happens once, below, when the list is complete.
        const QSignalBlocker block(profile_list_);
        profile_list_->clear();
        for (const auto& n : all_profile_names()) profile_list_->addItem(q(n));
        if (select) {
            // Exact match, so that "Post" does not select "Post (Kopie)". A name that is not in
            // the list selects and loads nothing.
            const auto found = profile_list_->findItems(q(*select), Qt::MatchExactly);
            if (!found.isEmpty()) {
                profile_list_->setCurrentItem(found.first());
                load = true;
            }
        }
    }
    if (load) loadProfile(*select);
    emit profilesChanged();
}

void SettingsDialog::onSelectProfile() {
    const auto items = profile_list_->selectedItems();
    // An empty selection leaves the form and the current profile as they are.
    if (items.isEmpty()) return;
    loadProfile(u(items.first()->text()));
}

void SettingsDialog::loadProfile(const std::string& name) {
    current_profile_ = name;
    engine::Config cfg;
    try {
        cfg = engine::load_config(profile_dir_of(name));
    } catch (const std::exception& e) {
        // A profile whose settings cannot be read must not stay current: a save would write the
        // form's values (another profile's) into it.
        current_profile_.reset();
        if (profile_list_) {
            const QSignalBlocker block(profile_list_);
            profile_list_->clearSelection();
            // With no current entry left, clicking the same profile again is a change of
            // selection, so the user can retry the load.
            profile_list_->setCurrentItem(nullptr);
        }
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Profil '%1' konnte nicht geladen werden:\n%2").arg(q(name), user_message(e)));
        return;
    }
    // The form is touched only after the whole config has been read, so a failed load leaves its
    // contents alone. The three calls belong together: fillForm covers neither the online target
    // nor the sign-in, and leaving one out would keep the previous profile's values there.
    fillForm(profile_transfer::form_from_config(cfg));
    setOnlineTargetVars(cfg);
    setAuthVars(cfg);
    log(QStringLiteral("Profil '%1' geladen.").arg(q(name)));
}

namespace {

// The name typed for a new profile, or nullopt when the action ends (silently or refused).
std::optional<std::string> usable_profile_name(UiPrompts& prompts, QWidget* parent, const std::optional<QString>& typed) {
    // Nothing typed because the box was cancelled: ends without a message.
    if (!typed) return std::nullopt;
    try {
        auto name = profile_transfer::checked_profile_name(u(*typed));
        // The check has two ways to refuse: an empty result ends silently, while a ValueError
        // brings its text to the user below.
        if (!name) return std::nullopt;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(PROFILES_DIR() / tavolin::u8path(*name), ec))) {
            prompts.show_error(parent, QStringLiteral("Fehler"),
                                     QStringLiteral("Ein Profil mit diesem Namen existiert bereits."));
            return std::nullopt;
        }
        return name;
    } catch (const tavolin::ValueError& e) {
        prompts.show_error(parent, QStringLiteral("Ungültige Eingabe"), q(e.what()));
        return std::nullopt;
    }
}

}  // namespace

void SettingsDialog::newProfile() {
    const auto typed = prompts_->ask_text(this, QStringLiteral("Neues Profil"),
                                          QStringLiteral("Name des neuen Profils:"));
    const auto name = usable_profile_name(*prompts_, this, typed);
    if (!name) return;
    // This step reports its own failure, so there is nothing more to say here. After it the new
    // folder is listed, selected and loaded, which makes it the current profile.
    if (!createProfileFolder(*name)) return;
    refreshProfileList(*name);
}

bool SettingsDialog::createProfileFolder(const std::string& name) {
    const fs::path dir = profile_dir_of(name);
    std::error_code ec;
    // Anything of that name counts, a dangling link too.
    if (!fs::exists(fs::symlink_status(dir, ec)) && tavolin::create_private_directory(dir, ec)) return true;
    // Two causes end here: an error code means the system refused, none means the name is taken.
    // The name was checked before, but the folder may have appeared since.
    prompts_->show_error(this, QStringLiteral("Fehler"),
                         ec ? QStringLiteral("Profil '%1' konnte nicht angelegt werden:\n%2")
                                  .arg(q(name), q(tavolin::errno_text_de(ec.value())))
                            : QStringLiteral("Ein Profil mit diesem Namen existiert bereits."));
    return false;
}

void SettingsDialog::deleteProfile() {
    if (!current_profile_) return;
    // A copy, because the messages need the name for as long as the action lasts, while
    // `current_profile_` is reset along the way.
    const std::string name = *current_profile_;
    if (!prompts_->ask_yes_no(this, QStringLiteral("Löschen bestätigen"),
                              QStringLiteral("Profil '%1' wirklich löschen?").arg(q(name))))
        return;
    std::error_code ec;
    fs::remove_all(profile_dir_of(name), ec);
    if (ec) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Profil '%1' konnte nicht vollständig gelöscht werden:\n%2")
                                 .arg(q(name), q(tavolin::errno_text_de(ec.value()))));
        refreshProfileList();
        return;
    }
    // Reset before the list is refreshed, so that whoever reacts to profilesChanged, and any later
    // save or run, no longer finds the deleted profile as current.
    current_profile_.reset();
    refreshProfileList();
}

void SettingsDialog::showProfileContextMenu(const QPoint& pos) {
    const int count = profile_list_->count();
    if (count == 0) return;
    // The entry nearest to the pointer's height; below the last one that is the last one.
    int index = count - 1;
    for (int i = 0; i < count; ++i) {
        const QRect rect = profile_list_->visualItemRect(profile_list_->item(i));
        // bottom() is the last pixel inside the entry, hence the + 1. With entries 20 pixels high,
        // a click at height 45 passes the edges 20 and 40 and stops at 60, the third entry. At
        // height 500 no edge fits and the last entry stays chosen.
        if (pos.y() < rect.bottom() + 1) {
            index = i;
            break;
        }
    }
    if (index < 0 || index >= count) return;
    {
        const QSignalBlocker block(profile_list_);
        profile_list_->clearSelection();
        profile_list_->setCurrentRow(index);
    }
    // Called directly because the signals were blocked, and because an entry that was already
    // selected would report no change. It must come before the menu: "Duplizieren" works on
    // `current_profile_`, which this call sets.
    onSelectProfile();
    // The position is relative to the list's viewport, so it is converted from there and not from
    // the list with its frame.
    profile_context_menu_->popup(profile_list_->viewport()->mapToGlobal(pos));
}

void SettingsDialog::duplicateSelectedProfile() {
    if (!current_profile_) return;
    // Copied, since refreshing the list at the end makes the duplicate the current profile and the
    // last log line still names the source.
    const std::string src = *current_profile_;
    const auto typed = prompts_->ask_text(this, QStringLiteral("Profil duplizieren"),
                                          QStringLiteral("Name der Kopie:"), QStringLiteral("%1 (Kopie)").arg(q(src)));
    const auto name = usable_profile_name(*prompts_, this, typed);
    if (!name) return;
    const fs::path dst = profile_dir_of(*name);
    try {
        copy_tree(profile_dir_of(src), dst);
    } catch (const std::exception& e) {
        // Only a copy this action made is removed again; never something that was there.
        if (!dynamic_cast<const tavolin::FileExistsError*>(&e)) {
            std::error_code ignored;
            fs::remove_all(dst, ignored);
        }
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Profil '%1' konnte nicht dupliziert werden:\n%2").arg(q(src), user_message(e)));
        return;
    }
    std::error_code ec;
    // The duplicate has had no runs of its own, so it does not keep the source's log. Failing to
    // remove it does not undo the copy.
    fs::remove(dst / "activity.log", ec);
    refreshProfileList(*name);
    log(QStringLiteral("Profil '%1' als '%2' dupliziert.").arg(q(src), q(*name)));
}

// Tells the user when no profile is chosen, so callers can return without a message of their own.
std::optional<fs::path> SettingsDialog::profileDir() {
    if (!current_profile_) {
        prompts_->show_warning(this, QStringLiteral("Kein Profil"),
                               QStringLiteral("Bitte zuerst ein Profil auswählen."));
        return std::nullopt;
    }
    return profile_dir_of(*current_profile_);
}

// True only when everything belonging to the profile has been written; runEngine starts nothing
// otherwise. The order is profile chosen, fields valid, config, password, online target, and each
// failure shows its own message.
bool SettingsDialog::saveProfile() {
    const auto folder = profileDir();
    if (!folder) return false;
    if (!validateFields()) return false;
    const std::string name = tavolin::u8string(folder->filename());
    try {
        engine::write_config_json(*folder, collectConfig());
        const QString typed = fields_.at("password")->text();
        const fs::path cred = *folder / "cred.bin";
        if (!typed.isEmpty()) {
            tavolin::write_file_replace(cred, dpapi::protect(u(typed)), true);
            // Emptied only after the write has succeeded. If protecting or writing throws, the
            // typed password stays in the field for another try.
            fields_.at("password")->clear();
            log(QStringLiteral("Passwort gespeichert."));
        } else {
            std::error_code ec;
            // An empty field keeps the stored password, so one is demanded only when cred.bin is
            // missing. Profiles with another kind of sign-in need no such file.
            if (!fs::exists(cred, ec) && authChoice() == QStringLiteral("password")) {
                prompts_->show_warning(this, QStringLiteral("Kein Passwort"),
                                       QStringLiteral("Bitte ein Passwort eingeben, bevor das Profil gespeichert wird."));
                return false;
            }
        }
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Profil '%1' konnte nicht gespeichert werden:\n%2").arg(q(name), user_message(e)));
        return false;
    }
    const bool online_webdav =
        switches_.at("online_target_enabled")->isChecked() && online_target_type_ == QStringLiteral("webserver");
    // Only the web server type has more to store. If that fails, the line reporting a saved
    // profile is not logged.
    if (online_webdav && !saveOnlineTarget(*folder)) return false;
    log(QStringLiteral("Profil '%1' gespeichert.").arg(q(name)));
    return true;
}

std::optional<std::string> SettingsDialog::passwordForTest(const fs::path& folder) {
    const QString typed = fields_.at("password")->text();
    // The typed password goes first, so a new one can be tried before it is saved. No value means
    // there is neither; a stored one that cannot be read or decrypted throws instead, and
    // listFolders shows the reason.
    if (!typed.isEmpty()) return u(typed);
    const fs::path cred = folder / "cred.bin";
    std::error_code ec;
    if (!fs::exists(cred, ec)) return std::nullopt;
    return tavolin::decode_utf8_strict(dpapi::unprotect(tavolin::read_file(cred)),
                                       "Das entschlüsselte Passwort aus " + tavolin::u8string(cred));
}

void SettingsDialog::listFolders() {
    const auto folder = profileDir();
    if (!folder) return;
    engine::Config record;
    std::optional<std::string> password;
    engine::ImapCredential credential;
    try {
        // All values are read from the widgets here, on the GUI thread, as the worker must not
        // touch them.
        record = collectConfig();
        // An OAuth profile lists with its stored sign-in.
        credential.oauth = engine::uses_oauth(record);
        credential.profile_dir = *folder;
        // The "-" is never used as a password. It only gets an OAuth profile past the check for an
        // empty one below, and is not copied into the credential.
        password = credential.oauth ? std::optional<std::string>("-") : passwordForTest(*folder);
    } catch (const std::exception& e) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Ordnerliste kann nicht abgefragt werden:\n%1").arg(user_message(e)));
        return;
    }
    if (!password || password->empty()) {
        prompts_->show_warning(this, QStringLiteral("Kein Passwort"),
                               QStringLiteral("Bitte zuerst ein Passwort eingeben."));
        return;
    }
    log(QStringLiteral("Frage Ordnerliste ab ..."));
    // Becomes null when the dialog is destroyed, so an answer that arrives late has no dangling
    // pointer to follow.
    const QPointer<SettingsDialog> self(this);
    if (!credential.oauth) credential.password = std::move(*password);
    // The thread gets its own record and credential and is detached, so the dialog stays
    // responsive however long the server takes, and nothing waits for it.
    std::thread([self, record = std::move(record), credential = std::move(credential)] {
        QString entry;
        try {
            const auto folders = engine::list_folders(record, credential);
            entry = QStringLiteral("Verfügbare IMAP-Ordner:\n");
            QStringList lines;
            for (const auto& f : folders) lines << QStringLiteral("  - ") + q(f);
            entry += lines.join('\n');
        } catch (const std::exception& e) {
            entry = QStringLiteral("FEHLER: ") + detail(e);
        } catch (...) {
            entry = QStringLiteral("FEHLER: ") + q(tavolin::error_detail(std::current_exception()));
        }
        // The worker only prepares the text; writing to the log panel is left to the dialog,
        // reached through the guarded pointer.
        post_to(self, [entry](SettingsDialog& d) { d.log(entry); });
    }).detach();
}

void SettingsDialog::browseTargetDir() {
    QLineEdit* field = fields_.at("target_dir");
    const auto chosen =
        prompts_->choose_folder(this, QStringLiteral("Zielordner auswählen"), field->text().trimmed());
    // A cancelled choice keeps the folder already entered.
    if (!chosen || chosen->isEmpty()) return;
    // Qt returns paths with forward slashes. On Windows "C:/Mail" is shown as "C:\Mail".
    field->setText(QDir::toNativeSeparators(*chosen));
}

// ---- runs by hand and the automatic interval ------------------------------------------------

void SettingsDialog::runEngine(bool dry_run) {
    const auto dir = profileDir();
    if (!dir) return;
    // Two runs of one profile would fetch and move the same mails; the second press waits.
    if (const auto running = runs_->manualProfile(); running && running->lexically_normal() == dir->lexically_normal()) {
        log(QStringLiteral("Für das Profil '%1' läuft bereits ein Lauf – bitte warten, bis er beendet ist.")
                .arg(q(tavolin::u8string(dir->filename()))));
        return;
    }
    // One run by hand at a time: its progress is the one the dialog shows.
    if (runs_->manualRunning()) {
        log(QStringLiteral("Es läuft bereits ein Lauf – bitte warten, bis er beendet ist."));
        return;
    }
    // Follows the busy checks, so a refused press changes nothing on disk. The run then works with
    // the values just saved from the form.
    if (!saveProfile()) return;

    // The run's lines are the ones after this point of activity.log.
    std::uintmax_t before = 0;
    {
        std::error_code ec;
        const fs::path log_path = *dir / "activity.log";
        // With a log of 1200 bytes the run's own lines begin at 1200. Without a log the start
        // stays 0, as a missing file sets no error code.
        if (fs::exists(log_path, ec)) before = fs::file_size(log_path, ec);
        if (ec) {
            log(QStringLiteral("FEHLER: %1")
                    .arg(user_message(std::make_exception_ptr(fs::filesystem_error("file_size", log_path, ec)))));
            return;
        }
    }
    log(dry_run ? QStringLiteral("Starte Testlauf ...") : QStringLiteral("Starte Archivierung ..."));
    runs_->startManual(*dir, dry_run, before);
    // In a small window the form scrolls: its progress bar and log panel come into view.
    QTimer::singleShot(0, this, [this] {
        auto* scroll = findChild<QScrollArea*>("settings_form_scroll");
        auto* row = findChild<QWidget*>("run_progress_row");
        if (!scroll || !row || !output_) return;
        // When both do not fit, the later call decides what is seen, so the progress row comes
        // after the log panel.
        scroll->ensureWidgetVisible(output_, 0, 0);
        scroll->ensureWidgetVisible(row, 0, 0);
    });
}

void SettingsDialog::onAutoIntervalToggle() {
    const bool on = auto_interval_switch_->isChecked();
    try {
        app_settings::save_auto_interval_enabled(on);
    } catch (...) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Die Einstellung konnte nicht gespeichert werden:\n%1")
                                 .arg(user_message(std::current_exception())));
    }
    // The switch takes effect even if saving failed; it then holds for this session only.
    runs_->setIntervalEnabled(on);
}

void SettingsDialog::onAutoIntervalMinutesChanged() {
    const QString text = auto_interval_minutes_->text();
    const auto value = tavolin::parse_int(tavolin::trim(text.toStdString()));
    // The store holds an int; larger numbers cannot be kept and count as invalid.
    if (!value || *value < 1 || *value > INT_MAX) {
        // Return shows the box, which takes the focus from the field: that focus-out is not a
        // second confirmation.
        if (minutes_error_shown_) return;
        // Must be set before the box opens and cleared after it closes, because the focus-out
        // arrives in between and calls this method again.
        minutes_error_shown_ = true;
        prompts_->show_error(this, QStringLiteral("Ungültige Eingabe"), QStringLiteral("Bitte eine ganze Zahl ab 1 eingeben."));
        minutes_error_shown_ = false;
        // The stored number returns after "0", "abc" or "3000000000", so the field does not show a
        // period that is not in use.
        auto_interval_minutes_->setText(QString::number(app_settings::get_auto_interval_minutes()));
        return;
    }
    try {
        // The cast loses nothing: the check above has limited the value to 1 up to INT_MAX.
        app_settings::save_auto_interval_minutes(static_cast<int>(*value));
    } catch (...) {
        prompts_->show_error(this, QStringLiteral("Fehler"),
                             QStringLiteral("Die Einstellung konnte nicht gespeichert werden:\n%1")
                                 .arg(user_message(std::current_exception())));
    }
    // Comes after the save, and on every confirmation, also when the number is the same as before.
    runs_->restartIntervalTimer();
}

}  // namespace gui
