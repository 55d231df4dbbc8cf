// Runs started from the window and the automatic interval.
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <thread>

#include "app_settings/app_settings.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "gui/app.hpp"
#include "gui/run_controller.hpp"

namespace gui {

namespace {

// Starts archiving runs by hand or from a repeating timer and keeps the run widgets in step with
// them. A manual start passes the profile and busy checks, saves the profile, notes the size of
// activity.log and hands over to a RunController created on first use. The controller's signals
// come back as log lines and as calls to one function that refreshes buttons, bar and label. The
// timer is a single shot armed again after each tick, and `_auto_interval_after_id` names the one
// that counts. Closing during a run becomes a cancel, and the window closes once the controller
// reports idle.
std::atomic<int> g_minute_ms{60000};

QString q(const std::string& s) { return QString::fromStdString(s); }

// Arms the next tick; a period longer than a timer can hold is covered in several pieces.
void arm_tick(App* app, long long remaining_ms) {
    auto* t = new QTimer(app);
    t->setSingleShot(true);
    t->setTimerType(Qt::CoarseTimer);
    // QTimer takes an int of milliseconds. 50000 minutes are 3,000,000,000 ms: the first piece is
    // 2,147,483,647 and the remaining 852,516,353 go to a second timer.
    const long long piece = std::min<long long>(remaining_ms, INT_MAX);
    const long long rest = remaining_ms - piece;
    QObject::connect(t, &QTimer::timeout, app, [app, t, rest] {
        // Only the timer still stored in the App may act; one that was cancelled or replaced ends
        // here without a tick.
        if (app->_auto_interval_after_id != t) return;
        app->_auto_interval_after_id = nullptr;
        // Deleted later, not at once, because this code runs inside the timer's own signal.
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

// At least 1 ms, or the timer would fire again without a pause. With 10, a period of 5 minutes
// lasts 50 ms; a timer already armed keeps its old length.
void App::set_interval_minute_ms(int ms) { g_minute_ms.store(std::max(1, ms)); }
int App::interval_minute_ms() { return g_minute_ms.load(); }

// ---- preview and real run ----------------------------------------------------------------

void App::_preview_run() { _run_engine(true); }
void App::_run_now() { _run_engine(false); }

void App::_run_engine(bool dry_run) {
    const auto dir = _profile_dir();
    if (!dir) return;
    // The key is the normalised path, so "a/./b" and "a/b" count as one profile. This works on the
    // text alone and resolves no links.
    const std::string key = tavolin::u8string(dir->lexically_normal());
    // Two runs of one profile would fetch and move the same mails; the second press waits.
    if (_manual_runs_in_progress.count(key)) {
        _log(QStringLiteral("Für das Profil '%1' läuft bereits ein Lauf – bitte warten, bis er beendet ist.")
                 .arg(q(tavolin::u8string(dir->filename()))));
        return;
    }
    // One run by hand at a time: its progress is the one the dialog shows.
    if (run_controller().manual_running()) {
        _log(QStringLiteral("Es läuft bereits ein Lauf – bitte warten, bis er beendet ist."));
        return;
    }
    // Saving comes after the busy checks, so a refused press writes nothing, and a failed save
    // stops the start.
    if (!_save_profile()) return;

    // The run's lines are the ones after this point of activity.log.
    std::uintmax_t before = 0;
    {
        std::error_code ec;
        const fs::path log_path = *dir / "activity.log";
        // A log that does not exist yet is no error: `before` stays 0 and all its later lines
        // belong to this run.
        if (fs::exists(log_path, ec)) before = fs::file_size(log_path, ec);
        if (ec) {
            _log(QStringLiteral("FEHLER: %1")
                     .arg(user_message(std::make_exception_ptr(fs::filesystem_error("file_size", log_path, ec)))));
            return;
        }
    }
    _log(dry_run ? QStringLiteral("Starte Testlauf ...") : QStringLiteral("Starte Archivierung ..."));
    _manual_runs_in_progress.insert(key);
    run_controller().start_manual(*dir, dry_run, before);
    _update_run_widgets();
}

// Created on the first request with every signal connected before it is returned, so no caller can
// start a run whose reports go nowhere. Code that only asks about runs tests `_runs` instead and
// creates nothing.
RunController& App::run_controller() {
    if (_runs) return *_runs;
    _runs = new RunController(this);
    connect(_runs, &RunController::lines, this, [this](const QString& text) { _log(text); });
    connect(_runs, &RunController::progress, this, [this](const RunStatus& status) {
        _last_run_status = run_status_text(status);
        if (run_progress_bar) {
            if (status.found < 0) {
                run_progress_bar->setRange(0, 0);  // not known yet: a busy bar
            } else {
                // A range of 0 to 0 would show the busy bar, so with nothing found it becomes 0 to
                // 1 with the value 1, a full bar. With 40 found and 42 done the value stays at 40.
                run_progress_bar->setRange(0, std::max(status.found, 1));
                run_progress_bar->setValue(status.found == 0 ? 1 : std::min(status.done, status.found));
            }
        }
        _update_run_widgets();
    });
    connect(_runs, &RunController::manual_finished, this, [this](const QString& entry) {
        // The whole set can go, because `_run_engine` admits one manual run at a time.
        _manual_runs_in_progress.clear();
        if (!entry.isEmpty()) _log(entry);
        _update_run_widgets();
    });
    connect(_runs, &RunController::auto_finished, this, [this](const QString& entry) {
        _log(entry);
        _update_run_widgets();
    });
    connect(_runs, &RunController::idle, this, [this] {
        _update_run_widgets();
        if (_close_after_runs) close();
    });
    return *_runs;
}

QWidget* App::_build_run_progress_row(QWidget* parent) {
    auto* row = new QWidget(parent);
    // `_update_run_widgets` finds the row by this name to show and hide it; under another name it
    // would stay hidden.
    row->setObjectName("run_progress_row");
    auto* v = new QVBoxLayout(row);
    v->setContentsMargins(0, 2, 0, 4);
    v->setSpacing(2);
    run_progress_label = new QLabel(row);
    run_progress_label->setObjectName("run_progress_label");
    run_progress_label->setTextFormat(Qt::PlainText);  // folder and profile names
    run_progress_label->setWordWrap(true);
    v->addWidget(run_progress_label);
    auto* h = new QHBoxLayout;
    h->setSpacing(6);
    run_progress_bar = new QProgressBar(row);
    run_progress_bar->setObjectName("run_progress_bar");
    run_progress_bar->setRange(0, 0);
    run_progress_bar->setTextVisible(true);
    h->addWidget(run_progress_bar, 1);
    run_cancel_button = new QPushButton(QStringLiteral("Abbrechen"), row);
    run_cancel_button->setObjectName("run_cancel_button");
    run_cancel_button->setToolTip(
        QStringLiteral("Hält den Lauf nach den Mails an, die gerade in Arbeit sind; die übrigen bleiben auf dem Server."));
    connect(run_cancel_button, &QPushButton::clicked, this, [this] { _cancel_runs(); });
    h->addWidget(run_cancel_button);
    v->addLayout(h);
    row->setVisible(false);
    return row;
}

void App::_cancel_runs() {
    if (!_runs || !_runs->busy() || _runs->cancelling()) return;
    _runs->cancel();
    _log(QStringLiteral("Lauf wird abgebrochen – die Mails, die gerade in Arbeit sind, werden noch abgeschlossen …"));
    _update_run_widgets();
}

// Derives everything anew from the controller's state, so it may be called at any time, also
// before the controller or the widgets exist. Only a manual run locks the two start buttons; an
// automatic one just shows the progress row.
void App::_update_run_widgets() {
    const bool manual = _runs && _runs->manual_running();
    const bool busy = _runs && _runs->busy();
    for (QPushButton* b : {run_preview_button, run_now_button})
        if (b) b->setEnabled(!manual);
    if (auto* row = findChild<QWidget*>("run_progress_row")) row->setVisible(busy);
    if (run_progress_label) run_progress_label->setText(busy ? _last_run_status : QString());
    if (run_cancel_button) {
        const bool cancelling = busy && _runs->cancelling();
        run_cancel_button->setEnabled(busy && !cancelling);
        run_cancel_button->setText(cancelling ? QStringLiteral("Wird abgebrochen …") : QStringLiteral("Abbrechen"));
    }
    // Dropped at the end of a run, so that the next one does not open with the old text.
    if (!busy) _last_run_status.clear();
}

// Answers whether the window may close now, which is so only while no run is busy. A confirmed
// cancel still answers false, as the close follows from the idle signal.
bool App::_may_close_during_runs() {
    if (!_runs || !_runs->busy()) return true;
    if (_close_after_runs) return false;  // already stopping; the window closes when it has
    QWidget* parent = _settings_dialog && _settings_dialog->isVisible() ? static_cast<QWidget*>(_settings_dialog) : this;
    const bool stop = prompts().ask_choice(
        parent, APP_TITLE,
        QStringLiteral("Ein Archivierungslauf läuft noch …\n\nBeim Abbrechen werden die Mails, die gerade in Arbeit "
                       "sind, noch fertig archiviert und in den Suchindex übernommen; danach wird Tavolin beendet. "
                       "Die übrigen Mails bleiben auf dem Server."),
        QStringLiteral("Abbrechen und beenden"), QStringLiteral("Weiterlaufen lassen"));
    if (!stop) return false;
    // Set before the cancel, so that the idle signal finds it however soon it comes. The timer is
    // stopped as well, or a new automatic run could keep the window open.
    _close_after_runs = true;
    _cancel_auto_interval_timer();
    _cancel_runs();
    return false;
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
    // Runs after a failed save too: the choice then still holds for this session, since the timer
    // follows the flag in memory.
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
        // The field goes back to the last stored number, so a refused entry is not left standing
        // as if it were in force.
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
    // The timer takes its period from the store, not from the text, so it has to be restarted
    // after the save.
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
    // Multiplied as long long: from 35792 minutes on, the product with 60000 no longer fits an
    // int.
    arm_tick(this, std::max(1LL, minutes) * interval_minute_ms());
}

// A tick that finds the previous automatic run still going is skipped, not queued, and the next
// full period is armed either way. Once the window is waiting to close, nothing is started or
// armed.
void App::_auto_interval_tick() {
    _auto_interval_after_id = nullptr;
    if (_close_after_runs) return;
    if (auto_interval_enabled && !_auto_interval_running->load()) _run_all_profiles_auto();
    _start_auto_interval_timer();
}

void App::_run_all_profiles_auto() {
    // Raised before the handover and shared with the controller; while it reads true, ticks start
    // no further run.
    _auto_interval_running->store(true);
    run_controller().start_auto(_auto_interval_running, PROFILES_DIR());
    _update_run_widgets();
}

}  // namespace gui
