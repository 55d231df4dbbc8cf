// Runs started from the window and the automatic interval.
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <thread>

#include "app_settings/app_settings.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "gui/app.hpp"

namespace gui {

namespace {

std::atomic<int> g_minute_ms{60000};

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string detail_of_current() { return tavolin::error_detail(std::current_exception()); }

// activity.log read whole and split by the one rule used before and after a run; a missing
// file has no lines.
std::vector<std::string> activity_lines(const fs::path& profile_dir) {
    std::string text;
    try {
        text = tavolin::read_file(profile_dir / "activity.log");
    } catch (const tavolin::FileNotFoundError&) {
        return {};
    }
    return tavolin::split_lines(tavolin::decode_utf8_replace(text));
}

void append_activity_line(const fs::path& profile_dir, const std::string& line) {
    tavolin::append_file(profile_dir / "activity.log", line + "\r\n");
}

// Worker of a run started by hand: the run, its error line, the lines it added.
void manual_run_worker(QPointer<App> self, fs::path dir, bool dry_run, std::size_t before, std::string key) {
    QString entry;
    try {
        try {
            engine::run(dir, dry_run);
        } catch (...) {
            append_activity_line(dir, "FEHLER: " + detail_of_current());
        }
        const auto lines = activity_lines(dir);
        QStringList added;
        for (std::size_t i = before; i < lines.size(); ++i) added << q(lines[i]);
        entry = added.isEmpty() ? QStringLiteral("(keine Ausgabe)") : added.join('\n');
    } catch (...) {
        // The run is over either way; say so rather than leave the panel silent.
        entry = QStringLiteral("Der Lauf ist beendet, aber das Protokoll des Profils ist nicht zugänglich: %1")
                    .arg(q(detail_of_current()));
    }
    App::post_to(self, [entry, key](App& app) {
        app._manual_runs_in_progress.erase(key);
        app._log(entry);
    });
}

std::vector<std::string> profile_names_sorted() {
    std::vector<std::string> names;
    try {
        for (const auto& e : fs::directory_iterator(PROFILES_DIR())) {
            std::error_code ec;
            if (e.is_directory(ec)) names.push_back(tavolin::u8string(e.path().filename()));
        }
    } catch (const fs::filesystem_error& e) {
        tavolin::throw_filesystem_error(e);
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    return names;
}

// Worker of the automatic run over all profiles. The in-progress mark is cleared last,
// however the run ends.
void auto_run_worker(QPointer<App> self, std::shared_ptr<std::atomic<bool>> running) {
    struct ClearMark {
        std::shared_ptr<std::atomic<bool>> mark;
        ~ClearMark() { mark->store(false); }
    } clear{running};
    try {
        const auto names = profile_names_sorted();
        for (const auto& name : names) {
            const fs::path dir = PROFILES_DIR() / tavolin::u8path(name);
            try {
                engine::run(dir, false);
            } catch (...) {
                append_activity_line(dir, "FEHLER (Auto-Intervall): " + detail_of_current());
            }
        }
        const QString entry = QStringLiteral("Automatischer Lauf um %1 Uhr abgeschlossen (%2 Profil(e)).")
                                  .arg(q(tavolin::clock::local_time_text("%H:%M")))
                                  .arg(names.size());
        App::post_to(self, [entry](App& app) { app._log(entry); });
    } catch (...) {
        const QString entry = QStringLiteral("Automatischer Lauf um %1 Uhr abgebrochen: %2")
                                  .arg(q(tavolin::clock::local_time_text("%H:%M")), q(detail_of_current()));
        App::post_to(self, [entry](App& app) { app._log(entry); });
    }
}

// Arms the next tick; a period longer than a timer can hold is covered in several pieces.
void arm_tick(App* app, long long remaining_ms) {
    auto* t = new QTimer(app);
    t->setSingleShot(true);
    t->setTimerType(Qt::CoarseTimer);
    const long long piece = std::min<long long>(remaining_ms, INT_MAX);
    const long long rest = remaining_ms - piece;
    QObject::connect(t, &QTimer::timeout, app, [app, t, rest] {
        if (app->_auto_interval_after_id != t) return;
        app->_auto_interval_after_id = nullptr;
        t->deleteLater();
        if (rest > 0)
            arm_tick(app, rest);
        else
            app->_auto_interval_tick();
    });
    app->_auto_interval_after_id = t;
    t->start(static_cast<int>(piece));
}

}  // namespace

void App::set_interval_minute_ms(int ms) { g_minute_ms.store(std::max(1, ms)); }
int App::interval_minute_ms() { return g_minute_ms.load(); }

// ---- preview and real run ----------------------------------------------------------------

void App::_preview_run() { _run_engine(true); }
void App::_run_now() { _run_engine(false); }

void App::_run_engine(bool dry_run) {
    const auto dir = _profile_dir();
    if (!dir) return;
    const std::string key = tavolin::u8string(dir->lexically_normal());
    // Two runs of one profile would fetch and move the same mails; the second press waits.
    if (_manual_runs_in_progress.count(key)) {
        _log(QStringLiteral("Für das Profil '%1' läuft bereits ein Lauf – bitte warten, bis er beendet ist.")
                 .arg(q(tavolin::u8string(dir->filename()))));
        return;
    }
    if (!_save_profile()) return;

    std::size_t before = 0;
    try {
        before = activity_lines(*dir).size();
    } catch (...) {
        _log(QStringLiteral("FEHLER: %1").arg(user_message(std::current_exception())));
        return;
    }
    _log(dry_run ? QStringLiteral("Starte Testlauf ...") : QStringLiteral("Starte Archivierung ..."));
    _manual_runs_in_progress.insert(key);
    const QPointer<App> self(this);
    std::thread(manual_run_worker, self, *dir, dry_run, before, key).detach();
}

// ---- automatic interval ------------------------------------------------------------------

void App::_on_auto_interval_toggle() {
    if (auto_interval_var) auto_interval_enabled = auto_interval_var->isChecked();
    try {
        app_settings::save_auto_interval_enabled(auto_interval_enabled);
    } catch (...) {
        prompts().show_error(_settings_dialog ? static_cast<QWidget*>(_settings_dialog) : this, QStringLiteral("Fehler"),
                             QStringLiteral("Die Einstellung konnte nicht gespeichert werden:\n%1")
                                 .arg(user_message(std::current_exception())));
    }
    _start_auto_interval_timer();
}

void App::_on_auto_interval_minutes_changed() {
    const QString text = auto_interval_minutes_var ? auto_interval_minutes_var->text() : auto_interval_minutes_text;
    const auto value = tavolin::parse_int(tavolin::trim(text.toStdString()));
    QWidget* parent = _settings_dialog ? static_cast<QWidget*>(_settings_dialog) : this;
    // The store holds an int; larger numbers cannot be kept and count as invalid.
    if (!value || *value < 1 || *value > INT_MAX) {
        // Return shows the box, which takes the focus from the field: that focus-out is not a
        // second confirmation.
        if (_minutes_error_shown) return;
        _minutes_error_shown = true;
        prompts().show_error(parent, QStringLiteral("Ungültige Eingabe"),
                             QStringLiteral("Bitte eine ganze Zahl ab 1 eingeben."));
        _minutes_error_shown = false;
        auto_interval_minutes_text = QString::number(app_settings::get_auto_interval_minutes());
        if (auto_interval_minutes_var) auto_interval_minutes_var->setText(auto_interval_minutes_text);
        return;
    }
    auto_interval_minutes_text = text;
    try {
        app_settings::save_auto_interval_minutes(static_cast<int>(*value));
    } catch (...) {
        prompts().show_error(parent, QStringLiteral("Fehler"),
                             QStringLiteral("Die Einstellung konnte nicht gespeichert werden:\n%1")
                                 .arg(user_message(std::current_exception())));
    }
    _start_auto_interval_timer();
}

void App::_cancel_auto_interval_timer() {
    if (!_auto_interval_after_id) return;
    _auto_interval_after_id->stop();
    _auto_interval_after_id->deleteLater();
    _auto_interval_after_id = nullptr;
}

void App::_start_auto_interval_timer() {
    _cancel_auto_interval_timer();
    if (!auto_interval_enabled) return;
    const long long minutes = app_settings::get_auto_interval_minutes();
    arm_tick(this, std::max(1LL, minutes) * interval_minute_ms());
}

void App::_auto_interval_tick() {
    _auto_interval_after_id = nullptr;
    if (auto_interval_enabled && !_auto_interval_running->load()) {
        _auto_interval_running->store(true);
        const QPointer<App> self(this);
        std::thread(auto_run_worker, self, _auto_interval_running).detach();
    }
    _start_auto_interval_timer();
}

void App::_run_all_profiles_auto() { auto_run_worker(QPointer<App>(this), _auto_interval_running); }

}  // namespace gui
