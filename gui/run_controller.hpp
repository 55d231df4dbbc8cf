#pragma once
// Archiving runs off the UI thread: one run started by hand at a time and the automatic run
// over every profile. Reports where a run stands, the activity lines as the run writes them,
// and its end; asks runs to stop between mails. No widgets here.
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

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
    bool start_manual(const std::filesystem::path& profile_dir, bool dry_run, std::uintmax_t log_offset);
    // Starts the automatic run over every profile; `mark` is the in-progress flag, set by the
    // caller and cleared by the worker as its last action.
    void start_auto(std::shared_ptr<std::atomic<bool>> mark, const std::filesystem::path& profiles_dir);

    bool manual_running() const { return manual_ != nullptr; }
    bool auto_running() const { return auto_ != nullptr; }
    bool busy() const { return manual_running() || auto_running(); }
    // Asks every run in progress to stop between mails.
    void cancel();
    bool cancelling() const;

    // The milliseconds between two progress reports of a worker; tests shorten it.
    static void set_report_interval_ms(int ms);

    struct Work;  // shared with a worker thread
    // A worker's end, on the UI thread.
    void finish(const std::shared_ptr<Work>& work, const QString& entry);

signals:
    void progress(const gui::RunStatus& status);
    // Activity lines a run by hand added, joined by line breaks, as it writes them.
    void lines(const QString& text);
    // A run by hand has ended; `entry` is what the log panel still needs (may be empty).
    void manual_finished(const QString& entry);
    // The automatic run has ended; its completion entry.
    void auto_finished(const QString& entry);
    // No run of either kind is going any more.
    void idle();

private:
    std::shared_ptr<Work> manual_;
    std::shared_ptr<Work> auto_;
};

}  // namespace gui

Q_DECLARE_METATYPE(gui::RunStatus)
