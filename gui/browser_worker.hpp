#pragma once
// Reads the index and the mail files for the archive browser on worker threads, so that a
// run's write transaction or a large mail never blocks the window. Only the newest request of
// each kind is answered: a result that arrives after a newer request is dropped.
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/app.hpp"

namespace gui {

struct SearchFailure {
    std::string profile;
    bool busy = false;  // locked by a writer beyond the wait
    std::string detail;
};

struct SearchOutcome {
    std::vector<ResultRow> rows;  // merged, newest first, capped
    bool truncated = false;
    std::vector<SearchFailure> failures;
};

struct PreviewContent {
    QString body;
    std::vector<std::string> attachments;
};

// Searches the given profiles (name, folder) in order and merges their answers.
SearchOutcome search_profiles(const std::vector<std::pair<std::string, fs::path>>& profiles,
                              const engine::SearchQuery& query);
// The preview's body text (or the failure text) and attachment names of a mail file.
PreviewContent read_preview(const fs::path& path);
// The status text of a finished search.
QString search_status(const SearchOutcome& outcome);

class BrowserWorker : public QObject {
    Q_OBJECT

public:
    explicit BrowserWorker(QObject* parent = nullptr);

    void search(std::vector<std::pair<std::string, fs::path>> profiles, engine::SearchQuery query,
                std::function<void(SearchOutcome)> done);
    void load_preview(fs::path path, std::function<void(PreviewContent)> done);
    // Drops the answer of a preview still being read.
    void forget_preview() {
        ++preview_gen_;
        loading_preview_ = false;
    }

    bool searching() const { return searching_; }
    bool loading_preview() const { return loading_preview_; }

private:
    std::uint64_t search_gen_ = 0;
    std::uint64_t preview_gen_ = 0;
    bool searching_ = false;
    bool loading_preview_ = false;
};

}  // namespace gui
