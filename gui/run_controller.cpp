// Runs on worker threads. A worker never touches the controller: it posts to the UI thread,
// where the controller may already be gone (the QPointer is only read there).
#include "gui/run_controller.hpp"
#include "gui/post.hpp"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "app_settings/app_settings.hpp"
#include "engine/engine.hpp"
#include "gui/app.hpp"

namespace gui {

namespace fs = std::filesystem;

namespace {

// Atomic because workers read the report interval while the UI thread may set it.
std::atomic<int> g_report_ms{100};
std::atomic<int> g_minute_ms{60000};

QString q(const std::string& s) { return QString::fromStdString(s); }

// Call this only inside a catch block; elsewhere there is no current exception to describe.
std::string detail_of_current() { return tavolin::error_detail(std::current_exception()); }

void append_activity_line(const fs::path& profile_dir, const std::string& line) {
    tavolin::append_file(profile_dir / "activity.log", line + "\r\n");
}

// The lines added to activity.log since `offset`, which moves on past them. Until the run
// has ended only whole lines are taken; a missing file has none.
QStringList read_new_lines(const fs::path& profile_dir, std::uintmax_t& offset, bool final) {
    const fs::path p = profile_dir / "activity.log";
    std::error_code ec;
    if (!fs::exists(p, ec)) return {};
    // Binary mode keeps byte counts equal to file positions, which `offset` relies on.
    std::ifstream in(p, std::ios::binary);
    if (!in) throw tavolin::OSError("Datei kann nicht gelesen werden: " + tavolin::u8string(p));
    in.seekg(static_cast<std::streamoff>(offset));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!final) {
        // A half-written last line is left for the next call, which also keeps a UTF-8 sequence
        // from being cut. For "a\r\nb" the break is at index 2, so 3 bytes are taken and "b"
        // waits.
        const auto end = text.rfind('\n');
        text.resize(end == std::string::npos ? 0 : end + 1);
    }
    // Counted in raw bytes before decoding, because replacing invalid bytes can change the length.
    offset += text.size();
    QStringList out;
    for (const std::string& l : tavolin::split_lines(tavolin::decode_utf8_replace(text))) out << q(l);
    return out;
}

// Collects the names of the directories directly below profiles_dir. An entry whose type cannot be
// read is skipped, while a failure to list the folder itself is passed on as an exception.
std::vector<std::string> profile_names_sorted(const fs::path& profiles_dir) {
    std::vector<std::string> names;
    try {
        for (const auto& e : fs::directory_iterator(profiles_dir)) {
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

// Cuts to max_len UTF-16 units and adds an ellipsis, so a long text ends up with at most 161 at
// the default. If unit 160 is the first half of a surrogate pair, the cut moves to 159 rather than
// split the character.
QString shortened(const QString& s, int max_len = 160) {
    if (s.size() <= max_len) return s;
    int n = max_len;
    if (s.at(n - 1).isHighSurrogate()) --n;
    return s.left(n) + QStringLiteral("…");
}

}  // namespace

// Controller and worker each hold a shared_ptr to this, so it outlives whichever goes first. Only
// `cancel` is used from both threads while the run goes on; the other fields belong to the worker
// once its thread has started. The pointer also serves as the run's identity in finish().
struct RunController::Work {
    std::atomic<bool> cancel{false};
    RunStatus status;  // the worker's copy; posted by value
    std::chrono::steady_clock::time_point last_report{};
};

// The text follows the stage: no folder yet means connecting, a negative `found` means searching,
// and otherwise the counts are shown. Folder 2 of 5 with 10 found, 3 done and 2 archived gives "…
// (Ordner 2 von 5): 3 von 10 Mail(s), 2 archiviert".
QString run_status_text(const RunStatus& s) {
    QString who = s.profile;
    if (s.automatic)
        who = QStringLiteral("Automatischer Lauf, Profil %1 von %2 (%3)").arg(s.profile_number).arg(s.profile_count).arg(s.profile);
    QString text;
    if (s.folder.isEmpty())
        text = QStringLiteral("%1: Verbinde …").arg(who);
    else if (s.found < 0)
        text = QStringLiteral("%1 – %2 (Ordner %3 von %4): Suche …").arg(who, s.folder).arg(s.folder_number).arg(s.folder_count);
    else
        text = QStringLiteral("%1 – %2 (Ordner %3 von %4): %5 von %6 Mail(s), %7 %8")
                   .arg(who, s.folder)
                   .arg(s.folder_number)
                   .arg(s.folder_count)
                   .arg(s.done)
                   .arg(s.found)
                   .arg(s.archived)
                   .arg(s.dry_run ? QStringLiteral("würden archiviert") : QStringLiteral("archiviert"));
    if (s.cancelling) text += QStringLiteral(" – wird abgebrochen, die Mails in Arbeit werden noch abgeschlossen …");
    return text;
}

RunController::RunController(QObject* parent) : QObject(parent) {
    qRegisterMetaType<RunStatus>();
    // Made in the constructor, this connection comes before those of other listeners. The status
    // text is therefore current, and stateChanged has already gone out, when their progress slots
    // run.
    connect(this, &RunController::progress, this, [this](const RunStatus& s) {
        last_status_ = run_status_text(s);
        emit stateChanged();
    });
}

// Does not wait for the detached threads. Their own references keep the Work objects, and so the
// flags set here, alive.
RunController::~RunController() {
    // Workers that outlive the window stop at the next mail; nobody is told any more.
    for (auto* w : {&manual_, &auto_})
        if (*w) (*w)->cancel.store(true);
}

// 0 lets every report through. For the interval minute the minimum is 1, and a new value takes
// effect only when a timer is next armed from the stored minutes.
void RunController::setReportIntervalMs(int ms) { g_report_ms.store(std::max(0, ms)); }
void RunController::setIntervalMinuteMs(int ms) { g_minute_ms.store(std::max(1, ms)); }
int RunController::intervalMinuteMs() { return g_minute_ms.load(); }

std::optional<fs::path> RunController::manualProfile() const { return manual_ ? manual_dir_ : std::nullopt; }

// Only raises the flags: the runs still count as busy until their workers post finish(). Repeated
// calls while a cancelled run is winding down emit nothing.
void RunController::cancel() {
    if (!busy() || cancelling()) return;
    for (auto* w : {&manual_, &auto_})
        if (*w) (*w)->cancel.store(true);
    emit cancelRequested();
    emit stateChanged();
}

// ---- the automatic interval ----------------------------------------------------------------

void RunController::setIntervalEnabled(bool on) {
    interval_enabled_ = on;
    restartIntervalTimer();
}

// deleteLater rather than delete, so this also works when reached from code the timer itself has
// called. Clearing timer_ marks that no tick is pending.
void RunController::cancelIntervalTimer() {
    if (!timer_) return;
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
}

void RunController::restartIntervalTimer() {
    cancelIntervalTimer();
    if (!interval_enabled_ || interval_stopped_) return;
    const long long minutes = app_settings::get_auto_interval_minutes();
    // At least one minute, so a stored 0 cannot make the ticks follow each other without pause. 15
    // minutes give 15 * 60000 = 900000 ms, computed in 64 bits.
    arm(std::max(1LL, minutes) * intervalMinuteMs());
}

// Final for this controller: nothing resets the flag, so enabling the interval later arms no
// timer.
void RunController::stopInterval() {
    interval_stopped_ = true;
    cancelIntervalTimer();
}

std::optional<qint64> RunController::nextAutomaticRun() const {
    if (!timer_) return std::nullopt;
    // Taken from the deadline, not the timer, because the timer may hold just the first piece of a
    // long period.
    return next_run_.remainingTime();
}

// Expects timer_ to be null, which both callers ensure; a timer still pending would be replaced
// without being stopped. QTimer takes an int, so a longer wait is split: 3000000000 ms becomes a
// piece of 2147483647 and a rest of 852516353.
void RunController::arm(qint64 remaining_ms) {
    auto* t = new QTimer(this);
    t->setSingleShot(true);
    t->setTimerType(Qt::CoarseTimer);
    const qint64 piece = std::min<qint64>(remaining_ms, INT_MAX);
    rest_after_timer_ = remaining_ms - piece;
    next_run_ = QDeadlineTimer(remaining_ms);
    connect(t, &QTimer::timeout, this, [this, t] {
        // A timer that has been dropped or replaced must not cause a tick.
        if (timer_ != t) return;
        // Cleared before going on, so that the next arming does not stop and delete this timer a
        // second time. Deletion is deferred because its signal is still being delivered.
        timer_ = nullptr;
        t->deleteLater();
        if (rest_after_timer_ > 0)
            arm(rest_after_timer_);
        else
            tick();
    });
    timer_ = t;
    t->start(static_cast<int>(piece));
    // Also emitted for each later piece of a long period, with what then remains.
    emit intervalArmed(remaining_ms);
}

// The next period counts from this tick, not from the end of the run it starts.
void RunController::tick() {
    if (interval_stopped_) return;
    // A tick while the previous automatic run goes on only re-arms.
    if (interval_enabled_ && !autoRunning()) startAuto(PROFILES_DIR());
    restartIntervalTimer();
}

bool RunController::cancelling() const {
    return (manual_ && manual_->cancel.load()) || (auto_ && auto_->cancel.load());
}

// The pointer tells which run ended. Its state is cleared before the signals go out, so slots
// already see it as over and may start another run. That is why busy() is asked again before
// idle(). The status text stays while the other run goes on.
void RunController::finish(const std::shared_ptr<Work>& work, const QString& entry) {
    if (work == manual_) {
        manual_.reset();
        manual_dir_.reset();
        emit manualFinished(entry);
    } else if (work == auto_) {
        auto_.reset();
        emit autoFinished(entry);
    }
    if (!busy()) last_status_.clear();
    emit stateChanged();
    if (!busy()) emit idle();
}

namespace {

// Posts fn to the controller on the UI thread; dropped when the controller is gone by then.
void post(const QPointer<RunController>& target, std::function<void(RunController&)> fn) {
    gui::post_to(target, std::move(fn));
}

// The engine's progress, passed on at most every report interval (a folder's first reports
// always), with the activity lines written meanwhile when `lines_from` is given.
engine::RunControl run_control(const QPointer<RunController>& self, const std::shared_ptr<RunController::Work>& work,
                               const fs::path& profile_dir, std::uintmax_t* lines_from) {
    engine::RunControl control;
    // A raw pointer into Work; the progress callback below holds the shared_ptr that keeps it
    // valid. `lines_from` has no such owner, so the caller's variable must outlive the run.
    control.cancel = &work->cancel;
    control.progress = [self, work, profile_dir, lines_from](const engine::RunProgress& p) {
        RunStatus& s = work->status;
        // Compared before the fields are overwritten. A new folder or a search result goes through
        // at once, whatever the interval.
        const bool news = s.folder != q(p.folder) || s.found != p.found;
        s.folder = q(p.folder);
        s.folder_number = p.folder_number;
        s.folder_count = p.folder_count;
        s.found = p.found;
        s.done = p.done;
        s.archived = p.archived;
        const auto now = std::chrono::steady_clock::now();
        // The status has already been updated, so a held-back report loses nothing: its counts are
        // contained in the next one. At 100 ms, reports at 0, 40 and 110 ms within a folder post
        // the first and third.
        if (!news && now - work->last_report < std::chrono::milliseconds(g_report_ms.load())) return;
        work->last_report = now;
        QStringList added;
        if (lines_from) {
            try {
                added = read_new_lines(profile_dir, *lines_from, false);
            } catch (...) {
                // Read again at the end, where a failure is reported.
            }
        }
        // Posts a copy, since the worker goes on changing its status. Whether a cancel is under
        // way is asked on the UI thread, because the controller's run pointers belong there.
        post(self, [status = s, added](RunController& c) {
            if (!added.isEmpty()) emit c.lines(added.join('\n'));
            RunStatus shown = status;
            shown.cancelling = c.cancelling();
            emit c.progress(shown);
        });
    };
    return control;
}

// The inner try turns a failed run into an activity line, which the final read then picks up like
// any other output. The outer one covers the log itself being inaccessible.
void manual_worker(QPointer<RunController> self, std::shared_ptr<RunController::Work> work, fs::path dir, bool dry_run,
                   std::uintmax_t offset) {
    QString entry;
    std::uintmax_t lines_from = offset;
    try {
        try {
            engine::run(dir, dry_run, run_control(self, work, dir, &lines_from));
        } catch (...) {
            append_activity_line(dir, "FEHLER: " + detail_of_current());
        }
        // Tells "nothing left to show" from "nothing written". If the offset began at 500 and has
        // moved to 620, an empty rest yields an empty entry; if it never moved, the placeholder
        // text is used.
        const bool shown_before = lines_from > offset;
        const QStringList rest = read_new_lines(dir, lines_from, true);
        entry = rest.join('\n');
        if (!shown_before && rest.isEmpty()) entry = QStringLiteral("(keine Ausgabe)");
    } catch (...) {
        // The run is over either way; say so rather than leave the panel silent.
        entry = QStringLiteral("Der Lauf ist beendet, aber das Protokoll des Profils ist nicht zugänglich: %1")
                    .arg(q(detail_of_current()));
    }
    // Reached on success and failure alike. Without it manual_ would stay set and startManual()
    // would refuse every further run.
    post(self, [work, entry](RunController& c) { c.finish(work, entry); });
}

// The automatic run over all profiles.
void auto_worker(QPointer<RunController> self, std::shared_ptr<RunController::Work> work, fs::path profiles_dir) {
    QString entry;
    try {
        const auto names = profile_names_sorted(profiles_dir);
        QStringList failed;
        std::size_t ran = 0;
        // The flag is checked before each profile, so a cancel also keeps the remaining ones from
        // starting.
        for (std::size_t i = 0; i < names.size() && !work->cancel.load(); ++i) {
            const fs::path dir = profiles_dir / tavolin::u8path(names[i]);
            // Resetting empties the folder name, so the profile's first report with a named folder
            // counts as news.
            work->status = RunStatus{};
            work->status.automatic = true;
            work->status.profile = q(names[i]);
            work->status.profile_number = static_cast<int>(i) + 1;
            work->status.profile_count = static_cast<int>(names.size());
            post(self, [status = work->status](RunController& c) { emit c.progress(status); });
            // Counted before the run, so a profile that fails or is interrupted is included.
            // Cancelling during the second of five gives "nach 2 von 5".
            ++ran;
            // A failed run is noted and the loop goes on with the next profile.
            try {
                // No line offset is passed: activity lines are not forwarded during the automatic
                // run.
                engine::run(dir, false, run_control(self, work, dir, nullptr));
            } catch (...) {
                const std::string detail = detail_of_current();
                append_activity_line(dir, "FEHLER (Auto-Intervall): " + detail);
                failed << QStringLiteral("%1: %2").arg(q(names[i]), shortened(q(detail)));
            }
        }
        const QString time = q(tavolin::clock::local_time_text("%H:%M"));
        if (ran < names.size())
            entry = QStringLiteral("Automatischer Lauf um %1 Uhr abgebrochen nach %2 von %3 Profil(en)").arg(time).arg(ran).arg(names.size());
        else if (failed.isEmpty())
            entry = QStringLiteral("Automatischer Lauf um %1 Uhr abgeschlossen (%2 Profil(e)).").arg(time).arg(names.size());
        else
            entry = QStringLiteral("Automatischer Lauf um %1 Uhr abgeschlossen: %2 Profil(e)").arg(time).arg(names.size());
        // Completes the sentence begun above. With one failure among three profiles it reads "…
        // abgeschlossen: 3 Profil(e), davon 1 fehlgeschlagen (…)."; the text for a run without
        // failures already has its full stop.
        if (!failed.isEmpty())
            entry += QStringLiteral(", davon %1 fehlgeschlagen (%2).").arg(failed.size()).arg(failed.join(QStringLiteral("; ")));
        else if (ran < names.size())
            entry += QStringLiteral(".");
    } catch (...) {
        entry = QStringLiteral("Automatischer Lauf um %1 Uhr abgebrochen: %2")
                    .arg(q(tavolin::clock::local_time_text("%H:%M")), q(detail_of_current()));
    }
    post(self, [work, entry](RunController& c) { c.finish(work, entry); });
}

}  // namespace

// manual_ is set before progress goes out, so listeners find the controller busy. The thread
// starts last, as from then on the status belongs to the worker.
bool RunController::startManual(const fs::path& profile_dir, bool dry_run, std::uintmax_t log_offset) {
    if (manual_) return false;
    manual_ = std::make_shared<Work>();
    manual_->status.dry_run = dry_run;
    manual_->status.profile = q(tavolin::u8string(profile_dir.filename()));
    manual_dir_ = profile_dir;
    emit progress(manual_->status);
    std::thread(manual_worker, QPointer<RunController>(this), manual_, profile_dir, dry_run, log_offset).detach();
    return true;
}

// Does nothing while an automatic run is going. The text is set directly because no profile is
// known until the worker has listed the folder.
void RunController::startAuto(const fs::path& profiles_dir) {
    if (auto_) return;
    auto_ = std::make_shared<Work>();
    last_status_ = QStringLiteral("Automatischer Lauf startet …");
    emit stateChanged();
    std::thread(auto_worker, QPointer<RunController>(this), auto_, profiles_dir).detach();
}

}  // namespace gui
