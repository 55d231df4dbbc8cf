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
#include <QVBoxLayout>

#include <system_error>
#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "dpapi/dpapi.hpp"
#include "gui/app.hpp"

namespace gui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string u(const QString& s) { return s.toStdString(); }
QString detail(const std::exception& e) { return q(tavolin::error_detail(e)); }

QFont heading_font() {
    QFont f("Segoe UI", 10);
    f.setBold(true);
    return f;
}

QLabel* hint_label(const QString& text, QWidget* parent, int wrap = 520) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    // A fixed width lets the layout ask the height for exactly that width; a wrapped label
    // left to the grid is cut off.
    l->setFixedWidth(wrap);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(HINT_COLOR));
    return l;
}

// Calls fn when the watched widget loses the keyboard focus.
class FocusOutFilter : public QObject {
public:
    FocusOutFilter(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (ev->type() == QEvent::FocusOut) fn_();
        return QObject::eventFilter(obj, ev);
    }

private:
    std::function<void()> fn_;
};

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
    if (!tavolin::create_private_directory(dst, ec)) {
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(dst));
        throw tavolin::FileExistsError("Ein Profil mit diesem Namen existiert bereits.");
    }
    std::vector<std::pair<fs::path, fs::path>> dirs{{src, dst}};
    fs::recursive_directory_iterator it(src, ec);
    if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(src));
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(src));
        const fs::path rel = fs::relative(it->path(), src, ec);
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(it->path()));
        const fs::path target = dst / rel;
        if (it->is_directory(ec)) {
            tavolin::create_private_directory(target, ec);
            if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(target));
            dirs.emplace_back(it->path(), target);
            continue;
        }
        fs::copy_file(it->path(), target, fs::copy_options::none, ec);
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(target));
        const auto t = fs::last_write_time(it->path(), ec);
        if (!ec) fs::last_write_time(target, t, ec);
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(target));
    }
    // Folders last, deepest first: adding their entries changed their times.
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
        const auto t = fs::last_write_time(d->first, ec);
        if (!ec) fs::last_write_time(d->second, t, ec);
    }
}

}  // namespace

// ---- building ------------------------------------------------------------------------------

int App::_row_entry(QWidget* parent, int row, const QString& label, const std::string& key, const QString& show,
                    const QString& hint) {
    auto* grid = static_cast<QGridLayout*>(parent->layout());
    auto* l = new QLabel(label, parent);
    grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* e = new QLineEdit(parent);
    e->setObjectName(q(key));
    if (!show.isEmpty()) e->setEchoMode(QLineEdit::Password);
    grid->addWidget(e, row, 1);
    vars[key] = e;
    ++row;
    if (!hint.isEmpty()) {
        auto* h = hint_label(hint, parent);
        h->setObjectName(q(key + "_hint"));
        h->setContentsMargins(0, 0, 0, 2);
        grid->addWidget(h, row, 1, Qt::AlignLeft | Qt::AlignTop);
        ++row;
    }
    return row;
}

void App::_build_settings_dialog() {
    _settings_dialog = new QDialog(this);
    _settings_dialog->setObjectName("settings_dialog");
    _settings_dialog->setWindowTitle(QStringLiteral("Einstellungen"));
    _settings_dialog->setModal(false);

    auto* outer = new QGridLayout(_settings_dialog);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setHorizontalSpacing(10);

    // Left column: the profiles.
    auto* left = new QVBoxLayout;
    left->setSpacing(4);
    auto* heading = new QLabel(QStringLiteral("Profile"), _settings_dialog);
    heading->setFont(heading_font());
    left->addWidget(heading, 0, Qt::AlignLeft);
    listbox = new QListWidget(_settings_dialog);
    listbox->setObjectName("listbox");
    listbox->setSelectionMode(QAbstractItemView::SingleSelection);
    const QFontMetrics lfm(listbox->font());
    listbox->setFixedWidth(lfm.averageCharWidth() * 26 + 16);
    listbox->setMinimumHeight(lfm.lineSpacing() * 8);
    listbox->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(listbox, &QListWidget::itemSelectionChanged, this, [this] { _on_select_profile(); });
    connect(listbox, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _show_profile_context_menu(pos); });
    left->addWidget(listbox, 1);
    _profile_context_menu = new QMenu(listbox);
    _profile_context_menu->setObjectName("profile_context_menu");
    _profile_context_menu->setTearOffEnabled(false);
    _profile_context_menu->addAction(QStringLiteral("Duplizieren"), this, [this] { _duplicate_selected_profile(); });

    // Two buttons of equal width filling the column.
    auto button_pair = [&](QPushButton*& a, const QString& ta, QPushButton*& b, const QString& tb) {
        auto* row = new QHBoxLayout;
        a = plain_button(ta, _settings_dialog);
        b = plain_button(tb, _settings_dialog);
        row->addWidget(a, 1);
        row->addWidget(b, 1);
        left->addLayout(row);
    };
    button_pair(new_profile_button, QStringLiteral("Neu"), delete_profile_button, QStringLiteral("Löschen"));
    button_pair(export_button, QStringLiteral("Exportieren…"), import_button, QStringLiteral("Importieren…"));
    connect(new_profile_button, &QPushButton::clicked, this, [this] { _new_profile(); });
    connect(delete_profile_button, &QPushButton::clicked, this, [this] { _delete_profile(); });
    connect(export_button, &QPushButton::clicked, this, [this] { _export_profile(); });
    connect(import_button, &QPushButton::clicked, this, [this] { _import_profile(); });
    outer->addLayout(left, 0, 0);

    // Right column: the form.
    auto* form = new QWidget(_settings_dialog);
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
    auto add_check = [&](const QString& text, const std::string& key, int row, int top) {
        auto* c = new QCheckBox(text, form);
        c->setObjectName(q(key));
        c->setContentsMargins(0, top, 0, 2);
        bool_vars[key] = c;
        grid->addWidget(c, row, 0, 1, 2, Qt::AlignLeft);
        return c;
    };

    int r = 0;
    r = _row_entry(form, r, QStringLiteral("Server"), "imap_server");
    r = _row_entry(form, r, QStringLiteral("Port"), "imap_port");
    r = _row_entry(form, r, QStringLiteral("Benutzername"), "username");
    r = _build_sign_in_rows(form, r);
    const int password_row = r;
    r = _row_entry(form, r, QStringLiteral("Passwort"), "password", QStringLiteral("*"),
                   QStringLiteral("Leer lassen, um das gespeicherte Passwort zu behalten."));
    password_rows = _grid_row_widgets(form, password_row, r);
    add_heading(QStringLiteral("Postfach-Ordner"), r++);
    r = _row_entry(form, r, QStringLiteral("Posteingang"), "inbox_folder");
    r = _row_entry(form, r, QStringLiteral("Gesendet (optional)"), "sent_folder", {},
                   QStringLiteral("Leer lassen, wenn der Gesendet-Ordner nicht durchsucht werden soll."));
    r = _row_entry(form, r, QStringLiteral("Papierkorb"), "trash_folder", {},
                   QStringLiteral("Zielordner für archivierte Mails auf dem Server. Sollte ausschließlich für "
                                  "Tavolin verwendet werden."));
    list_folders_button = plain_button(QStringLiteral("Ordner auflisten"), form);
    list_folders_button->setObjectName("list_folders_button");
    connect(list_folders_button, &QPushButton::clicked, this, [this] { _list_folders(); });
    {
        auto* holder = new QWidget(form);
        auto* hl = new QHBoxLayout(holder);
        hl->setContentsMargins(0, 0, 0, 4);
        hl->addWidget(list_folders_button);
        hl->addStretch(1);
        grid->addWidget(holder, r++, 1);
    }
    add_check(QStringLiteral("Papierkorb nach jedem Lauf vollständig leeren (sofortige Speicherplatz-Freigabe)"),
              "empty_trash_after_move", r++, 4);
    add_heading(QStringLiteral("Archivierung"), r++);
    r = _row_entry(form, r, QStringLiteral("Mails archivieren nach (Tagen)"), "archive_after_days");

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
        bool_vars["local_target_enabled"] = c;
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
        vars["target_dir"] = e;
        rl->addWidget(e, 1);
        browse_target_button = plain_button(QStringLiteral("Durchsuchen…"), rt);
        browse_target_button->setObjectName("browse_target_button");
        connect(browse_target_button, &QPushButton::clicked, this, [this] { _browse_target_dir(); });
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

    r = _build_online_rows(form, r);

    add_check(QStringLiteral("Archivierte Mails nach einer festen Anzahl Jahre endgültig löschen"),
              "delete_after_years_enabled", r++, 8);
    r = _row_entry(form, r, QStringLiteral("Endgültig löschen nach (Jahren)"), "delete_after_years", {},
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
        save_button = plain_button(QStringLiteral("Speichern"), br);
        save_button->setObjectName("save_button");
        run_preview_button = plain_button(QStringLiteral("Vorschau (Testlauf)"), br);
        run_preview_button->setObjectName("run_preview_button");
        run_now_button = plain_button(QStringLiteral("Jetzt archivieren"), br);
        run_now_button->setObjectName("run_now_button");
        for (auto* b : {save_button, run_preview_button, run_now_button}) {
            bl->addWidget(b);
            bl->addSpacing(6);
        }
        bl->addSpacing(24);
        auto_interval_var = new QCheckBox(QStringLiteral("Automatisch alle"), br);
        auto_interval_var->setObjectName("auto_interval_var");
        auto_interval_var->setChecked(auto_interval_enabled);
        bl->addWidget(auto_interval_var);
        bl->addSpacing(6);
        auto_interval_minutes_var = new QLineEdit(auto_interval_minutes_text, br);
        auto_interval_minutes_var->setObjectName("auto_interval_minutes_var");
        auto_interval_minutes_var->setFixedWidth(QFontMetrics(auto_interval_minutes_var->font()).averageCharWidth() * 4 +
                                                 14);
        bl->addWidget(auto_interval_minutes_var);
        bl->addSpacing(2);
        bl->addWidget(new QLabel(QStringLiteral("Minuten prüfen"), br));
        bl->addStretch(1);
        grid->addWidget(br, r++, 0, 1, 2);
        grid->addWidget(_build_run_progress_row(form), r++, 0, 1, 2);

        connect(save_button, &QPushButton::clicked, this, [this] { _save_profile(); });
        connect(run_preview_button, &QPushButton::clicked, this, [this] { _preview_run(); });
        connect(run_now_button, &QPushButton::clicked, this, [this] { _run_now(); });
        connect(auto_interval_var, &QCheckBox::toggled, this, [this] { _on_auto_interval_toggle(); });
        // The period is confirmed by Return and by leaving the field, each time.
        connect(auto_interval_minutes_var, &QLineEdit::returnPressed, this,
                [this] { _on_auto_interval_minutes_changed(); });
        auto_interval_minutes_var->installEventFilter(
            new FocusOutFilter(auto_interval_minutes_var, [this] { _on_auto_interval_minutes_changed(); }));
    }

    {
        auto* l = new QLabel(QStringLiteral("Protokoll"), form);
        l->setContentsMargins(0, 4, 0, 0);
        grid->addWidget(l, r++, 0, Qt::AlignLeft);
    }
    output = new QPlainTextEdit(form);
    output->setObjectName("output");
    output->setReadOnly(true);
    output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    output->setWordWrapMode(QTextOption::WordWrap);
    output->setMinimumHeight(QFontMetrics(output->font()).lineSpacing() * 5);
    grid->addWidget(output, r, 0, 1, 2);
    grid->setRowStretch(r, 1);

    // The form scrolls when the dialog is kept within a small main window.
    auto* form_scroll = new QScrollArea(_settings_dialog);
    form_scroll->setObjectName("settings_form_scroll");
    form_scroll->setFrameShape(QFrame::NoFrame);
    form_scroll->setWidgetResizable(true);
    form_scroll->setWidget(form);
    outer->addWidget(form_scroll, 0, 1);
    outer->setColumnStretch(1, 1);
    outer->setRowStretch(0, 1);

    profile_transfer::ProfileForm initial;
    initial.target_dir = engine::DEFAULT_TARGET_DIR;
    _fill_form(initial);
    _set_auth_vars(engine::DEFAULT_CONFIG);
    _update_online_target_fields_visibility();
    // The WebDAV rows line up with the form's own entries.
    {
        int label_width = 0;
        for (int i = 0; i < grid->count(); ++i) {
            int row = 0, col = 0, rows = 0, cols = 0;
            grid->getItemPosition(i, &row, &col, &rows, &cols);
            if (col == 0 && cols == 1) label_width = std::max(label_width, grid->itemAt(i)->sizeHint().width());
        }
        if (auto* sub = online_webdav_frame ? qobject_cast<QGridLayout*>(online_webdav_frame->layout()) : nullptr)
            sub->setColumnMinimumWidth(0, label_width);
    }
    // Wrapped labels get the height of all their lines (the grid asks only their size hint).
    for (auto* l : _settings_dialog->findChildren<QLabel*>())
        if (l->wordWrap()) l->setMinimumHeight(l->heightForWidth(l->width()));
    _fit_settings_dialog();
    // The form, not the list, takes the keyboard first: a list with the focus marks an entry
    // that looks chosen while no profile is loaded.
    vars.at("imap_server")->setFocus();
    _settings_dialog->hide();
}

void App::_fit_settings_dialog() {
    // Its content's size, but never larger than the main window (nor the screen): the form
    // scrolls instead.
    if (!_settings_dialog) return;
    auto* scroll = _settings_dialog->findChild<QScrollArea*>("settings_form_scroll");
    const QSize content = scroll && scroll->widget() ? scroll->widget()->sizeHint() : QSize();
    const QSize want = _settings_dialog->sizeHint()
                           .expandedTo(QSize(content.width() + listbox->width() + 60, content.height() + 20))
                           .expandedTo(QSize(1040, 720));
    QSize room = size();
    if (QScreen* screen = screen_of(this)) room = room.boundedTo(screen->availableGeometry().size() - QSize(20, 60));
    _settings_dialog->resize(want.boundedTo(room).expandedTo(QSize(600, 400)));
}

void App::_open_settings() {
    if (!_settings_dialog) return;
    if (!_settings_dialog->isVisible()) _fit_settings_dialog();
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

// ---- the form --------------------------------------------------------------------------------

profile_transfer::ProfileForm App::_form_values() const {
    profile_transfer::ProfileForm f;
    auto text = [this](const char* key) {
        const auto it = vars.find(key);
        return it == vars.end() ? std::string() : u(it->second->text());
    };
    auto on = [this](const char* key) {
        const auto it = bool_vars.find(key);
        return it != bool_vars.end() && it->second->isChecked();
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
    f.online_target_type = u(online_target_type_var);
    f.online_webserver_url = text("online_webserver_url");
    f.online_webserver_username = text("online_webserver_username");
    f.online_webserver_password = text("online_webserver_password");
    f.delete_after_years_enabled = on("delete_after_years_enabled");
    f.delete_after_years = text("delete_after_years");
    return f;
}

// Fills every field but the online ones (those are _set_online_target_vars') and the local
// target box, which never changes.
void App::_fill_form(const profile_transfer::ProfileForm& f) {
    auto set = [this](const char* key, const std::string& v) {
        if (const auto it = vars.find(key); it != vars.end()) it->second->setText(q(v));
    };
    auto check = [this](const char* key, bool v) {
        if (const auto it = bool_vars.find(key); it != bool_vars.end()) it->second->setChecked(v);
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

engine::Config App::_collect_config() {
    engine::Config record = profile_transfer::collect_config(_form_values());
    _add_auth_settings(record);
    return record;
}

bool App::_validate_fields() {
    if (const auto problem = profile_transfer::validate_form(_form_values())) {
        prompts().show_error(_settings_dialog, QStringLiteral("Ungültige Eingabe"), q(*problem));
        return false;
    }
    if (!_validate_sign_in_fields()) return false;
    if (bool_vars.at("online_target_enabled")->isChecked() && !_validate_online_fields()) return false;
    return true;
}

// ---- profiles ------------------------------------------------------------------------------

void App::_refresh_profile_list(const std::optional<std::string>& select) {
    bool load = false;
    if (listbox) {
        const QSignalBlocker block(listbox);
        listbox->clear();
        for (const auto& n : _all_profile_names()) listbox->addItem(q(n));
        if (select) {
            const auto found = listbox->findItems(q(*select), Qt::MatchExactly);
            if (!found.isEmpty()) {
                listbox->setCurrentItem(found.first());
                load = true;
            }
        }
    }
    if (load) _load_profile(*select);
    _refresh_archive_profile_combo();
}

void App::_on_select_profile() {
    const auto items = listbox->selectedItems();
    if (items.isEmpty()) return;
    _load_profile(u(items.first()->text()));
}

void App::_load_profile(const std::string& name) {
    current_profile = name;
    engine::Config cfg;
    try {
        cfg = engine::load_config(profile_dir_of(name));
    } catch (const std::exception& e) {
        // A profile whose settings cannot be read must not stay current: a save would write the
        // form's values (another profile's) into it.
        current_profile.reset();
        if (listbox) {
            const QSignalBlocker block(listbox);
            listbox->clearSelection();
            listbox->setCurrentItem(nullptr);
        }
        prompts().show_error(_settings_dialog, QStringLiteral("Fehler"),
                             QStringLiteral("Profil '%1' konnte nicht geladen werden:\n%2").arg(q(name), user_message(e)));
        return;
    }
    _fill_form(profile_transfer::form_from_config(cfg));
    _set_online_target_vars(cfg);
    _set_auth_vars(cfg);
    _log(QStringLiteral("Profil '%1' geladen.").arg(q(name)));
}

namespace {

// The name typed for a new profile, or nullopt when the action ends (silently or refused).
std::optional<std::string> usable_profile_name(App& app, QWidget* parent, const std::optional<QString>& typed) {
    if (!typed) return std::nullopt;
    try {
        auto name = profile_transfer::checked_profile_name(u(*typed));
        if (!name) return std::nullopt;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(PROFILES_DIR() / tavolin::u8path(*name), ec))) {
            app.prompts().show_error(parent, QStringLiteral("Fehler"),
                                     QStringLiteral("Ein Profil mit diesem Namen existiert bereits."));
            return std::nullopt;
        }
        return name;
    } catch (const tavolin::ValueError& e) {
        app.prompts().show_error(parent, QStringLiteral("Ungültige Eingabe"), q(e.what()));
        return std::nullopt;
    }
}

}  // namespace

void App::_new_profile() {
    const auto typed = prompts().ask_text(_settings_dialog, QStringLiteral("Neues Profil"),
                                          QStringLiteral("Name des neuen Profils:"));
    const auto name = usable_profile_name(*this, _settings_dialog, typed);
    if (!name) return;
    if (!_create_profile_folder(*name)) return;
    _refresh_profile_list(*name);
}

bool App::_create_profile_folder(const std::string& name) {
    const fs::path dir = profile_dir_of(name);
    std::error_code ec;
    // Anything of that name counts, a dangling link too.
    if (!fs::exists(fs::symlink_status(dir, ec)) && tavolin::create_private_directory(dir, ec)) return true;
    prompts().show_error(_settings_dialog, QStringLiteral("Fehler"),
                         ec ? QStringLiteral("Profil '%1' konnte nicht angelegt werden:\n%2")
                                  .arg(q(name), q(tavolin::errno_text_de(ec.value())))
                            : QStringLiteral("Ein Profil mit diesem Namen existiert bereits."));
    return false;
}

void App::_delete_profile() {
    if (!current_profile) return;
    const std::string name = *current_profile;
    if (!prompts().ask_yes_no(_settings_dialog, QStringLiteral("Löschen bestätigen"),
                              QStringLiteral("Profil '%1' wirklich löschen?").arg(q(name))))
        return;
    std::error_code ec;
    fs::remove_all(profile_dir_of(name), ec);
    if (ec) {
        prompts().show_error(_settings_dialog, QStringLiteral("Fehler"),
                             QStringLiteral("Profil '%1' konnte nicht vollständig gelöscht werden:\n%2")
                                 .arg(q(name), q(tavolin::errno_text_de(ec.value()))));
        _refresh_profile_list();
        return;
    }
    current_profile.reset();
    _refresh_profile_list();
}

void App::_show_profile_context_menu(const QPoint& pos) {
    const int count = listbox->count();
    if (count == 0) return;
    // The entry nearest to the pointer's height; below the last one that is the last one.
    int index = count - 1;
    for (int i = 0; i < count; ++i) {
        const QRect rect = listbox->visualItemRect(listbox->item(i));
        if (pos.y() < rect.bottom() + 1) {
            index = i;
            break;
        }
    }
    if (index < 0 || index >= count) return;
    {
        const QSignalBlocker block(listbox);
        listbox->clearSelection();
        listbox->setCurrentRow(index);
    }
    _on_select_profile();
    _profile_context_menu->popup(listbox->viewport()->mapToGlobal(pos));
}

void App::_duplicate_selected_profile() {
    if (!current_profile) return;
    const std::string src = *current_profile;
    const auto typed = prompts().ask_text(_settings_dialog, QStringLiteral("Profil duplizieren"),
                                          QStringLiteral("Name der Kopie:"), QStringLiteral("%1 (Kopie)").arg(q(src)));
    const auto name = usable_profile_name(*this, _settings_dialog, typed);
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
        prompts().show_error(_settings_dialog, QStringLiteral("Fehler"),
                             QStringLiteral("Profil '%1' konnte nicht dupliziert werden:\n%2").arg(q(src), user_message(e)));
        return;
    }
    std::error_code ec;
    fs::remove(dst / "activity.log", ec);
    _refresh_profile_list(*name);
    _log(QStringLiteral("Profil '%1' als '%2' dupliziert.").arg(q(src), q(*name)));
}

std::optional<fs::path> App::_profile_dir() {
    if (!current_profile) {
        prompts().show_warning(_settings_dialog, QStringLiteral("Kein Profil"),
                               QStringLiteral("Bitte zuerst ein Profil auswählen."));
        return std::nullopt;
    }
    return profile_dir_of(*current_profile);
}

bool App::_save_profile() {
    const auto folder = _profile_dir();
    if (!folder) return false;
    if (!_validate_fields()) return false;
    const std::string name = tavolin::u8string(folder->filename());
    try {
        engine::write_config_json(*folder, _collect_config());
        const QString typed = vars.at("password")->text();
        const fs::path cred = *folder / "cred.bin";
        if (!typed.isEmpty()) {
            tavolin::write_file_replace(cred, dpapi::protect(u(typed)), true);
            vars.at("password")->clear();
            _log(QStringLiteral("Passwort gespeichert."));
        } else {
            std::error_code ec;
            if (!fs::exists(cred, ec) && _auth_choice() == QStringLiteral("password")) {
                prompts().show_warning(_settings_dialog, QStringLiteral("Kein Passwort"),
                                       QStringLiteral("Bitte ein Passwort eingeben, bevor das Profil gespeichert wird."));
                return false;
            }
        }
    } catch (const std::exception& e) {
        prompts().show_error(_settings_dialog, QStringLiteral("Fehler"),
                             QStringLiteral("Profil '%1' konnte nicht gespeichert werden:\n%2").arg(q(name), user_message(e)));
        return false;
    }
    const bool online_webdav =
        bool_vars.at("online_target_enabled")->isChecked() && online_target_type_var == QStringLiteral("webserver");
    if (online_webdav && !_save_online_target(*folder)) return false;
    _log(QStringLiteral("Profil '%1' gespeichert.").arg(q(name)));
    return true;
}

std::optional<std::string> App::_get_password_for_test(const fs::path& folder) {
    const QString typed = vars.at("password")->text();
    if (!typed.isEmpty()) return u(typed);
    const fs::path cred = folder / "cred.bin";
    std::error_code ec;
    if (!fs::exists(cred, ec)) return std::nullopt;
    return tavolin::decode_utf8_strict(dpapi::unprotect(tavolin::read_file(cred)),
                                       "Das entschlüsselte Passwort aus " + tavolin::u8string(cred));
}

void App::_list_folders() {
    const auto folder = _profile_dir();
    if (!folder) return;
    engine::Config record;
    std::optional<std::string> password;
    engine::ImapCredential credential;
    try {
        record = _collect_config();
        // An OAuth profile lists with its stored sign-in.
        credential.oauth = engine::uses_oauth(record);
        credential.profile_dir = *folder;
        password = credential.oauth ? std::optional<std::string>("-") : _get_password_for_test(*folder);
    } catch (const std::exception& e) {
        prompts().show_error(_settings_dialog, QStringLiteral("Fehler"),
                             QStringLiteral("Ordnerliste kann nicht abgefragt werden:\n%1").arg(user_message(e)));
        return;
    }
    if (!password || password->empty()) {
        prompts().show_warning(_settings_dialog, QStringLiteral("Kein Passwort"),
                               QStringLiteral("Bitte zuerst ein Passwort eingeben."));
        return;
    }
    _log(QStringLiteral("Frage Ordnerliste ab ..."));
    const QPointer<App> self(this);
    if (!credential.oauth) credential.password = std::move(*password);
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
        post_to(self, [entry](App& app) { app._log(entry); });
    }).detach();
}

void App::_browse_target_dir() {
    QLineEdit* field = vars.at("target_dir");
    const auto chosen =
        prompts().choose_folder(_settings_dialog, QStringLiteral("Zielordner auswählen"), field->text().trimmed());
    if (!chosen || chosen->isEmpty()) return;
    field->setText(QDir::toNativeSeparators(*chosen));
}

}  // namespace gui
