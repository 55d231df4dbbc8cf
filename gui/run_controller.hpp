#pragma once
// Archiving runs off the UI thread: one run started by hand at a time and the automatic run
// over every profile. Reports where a run stands, the activity lines as the run writes them,
// and its end; asks runs to stop between mails. No widgets here.
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace gui {

// Where a run stands, on the UI thread.
struct RunStatus {
    bool automatic = false;
    bool dry_run = false;
    bool cancelling = false;
    QString profile;
    int profile_number = 0;  // automatic run: from 1
    int profile_count = 0;
    QString folder;          // empty before the first folder
    int folder_number = 0;
    int folder_count = 0;
    int found = -1;          // -1 until the folder's search has answered
    int done = 0;
    int archived = 0;
};
// The status as one line for the progress bar's label.
QString run_status_text(const RunStatus& s);

class RunController : public QObject {
    Q_OBJECT

public:
    explicit RunController(QObject* parent = nullptr);
    ~RunController() override;

    // Starts the run of one profile by hand; `log_offset` is the size of its activity.log
    // before the run. False when a run by hand is already going.
    bool startManual(const std::filesystem::path& profile_dir, bool dry_run, std::uintmax_t log_offset);
    // Starts the automatic run over every profile below `profiles_dir`.
    void startAuto(const std::filesystem::path& profiles_dir);

    bool manualRunning() const { return manual_ != nullptr; }
    // The profile folder of the run by hand in progress, if any.
    std::optional<std::filesystem::path> manualProfile() const;
    bool autoRunning() const { return auto_ != nullptr; }
    bool busy() const { return manualRunning() || autoRunning(); }
    // Asks every run in progress to stop between mails.
    void cancel();
    bool cancelling() const;
    // The last status reported while a run goes on (empty when none does).
    const QString& statusText() const { return last_status_; }

    // ---- the automatic interval ----------------------------------------------------------
    // Arms the next tick a period (the stored minutes) from now when the interval is on;
    // any pending tick is dropped first.
    void setIntervalEnabled(bool on);
    bool intervalEnabled() const { return interval_enabled_; }
    void restartIntervalTimer();
    void cancelIntervalTimer();
    // Milliseconds until the pending tick, or nullopt when none is armed.
    std::optional<qint64> nextAutomaticRun() const;
    // No further ticks: the program is closing.
    void stopInterval();

    // Milliseconds per interval minute (60000); tests shorten it.
    static void setIntervalMinuteMs(int ms);
    static int intervalMinuteMs();
    // The milliseconds between two progress reports of a worker; tests shorten it.
    static void setReportIntervalMs(int ms);

    struct Work;  // shared with a worker thread
    // A worker's end, on the UI thread.
    void finish(const std::shared_ptr<Work>& work, const QString& entry);

signals:
    void progress(const gui::RunStatus& status);
    // Activity lines a run by hand added, joined by line breaks, as it writes them.
    void lines(const QString& text);
    // A run by hand has ended; `entry` is what the log panel still needs (may be empty).
    void manualFinished(const QString& entry);
    // The automatic run has ended; its completion entry.
    void autoFinished(const QString& entry);
    // A run started, ended or is being cancelled: the widgets that show runs follow.
    void stateChanged();
    // cancel() has asked the runs in progress to stop.
    void cancelRequested();
    // No run of either kind is going any more.
    void idle();
    // The next tick of the interval is armed, `ms` from now.
    void intervalArmed(qint64 ms);

private:
    void arm(qint64 remaining_ms);
    void tick();

    std::shared_ptr<Work> manual_;
    std::optional<std::filesystem::path> manual_dir_;
    std::shared_ptr<Work> auto_;
    QString last_status_;
    bool interval_enabled_ = false;
    bool interval_stopped_ = false;
    QTimer* timer_ = nullptr;  // the pending tick (single shot), or nullptr
    qint64 rest_after_timer_ = 0;  // a period longer than a timer holds runs in pieces
    QDeadlineTimer next_run_;      // when the pending tick is due (the timer itself is coarse)
};

}  // namespace gui

Q_DECLARE_METATYPE(gui::RunStatus)
