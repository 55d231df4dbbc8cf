/*
 * Reads the index and the mail files on detached threads and hands the results back to the UI
 * thread. A search queries the profiles in turn, merges their rows newest first and collects
 * failures beside them; a preview reads body and attachment names. Each request takes a new
 * generation number, and a result is delivered only if its number is still the latest. The
 * counters and busy flags are touched only on the UI thread, so they need no lock.
 */
#include "gui/browser_worker.hpp"
#include "gui/post.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/message.hpp"

namespace gui {

namespace {

// Runs fn on the UI thread later, unless the worker is gone by then.
void post_back(const QPointer<BrowserWorker>& target, std::function<void()> fn) {
    gui::post_to<BrowserWorker>(target, [fn = std::move(fn)](BrowserWorker&) { fn(); });
}

// Undated rows get an empty key, which is smaller than any date text, so they end up last in the
// descending order. The static string keeps the returned reference valid.
const std::string& date_key(const ResultRow& r) {
    static const std::string empty;
    return r.mail_date ? *r.mail_date : empty;
}

}  // namespace

SearchOutcome search_profiles(const std::vector<std::pair<std::string, fs::path>>& profiles,
                              const engine::SearchQuery& query) {
    SearchOutcome out;
    for (const auto& [name, dir] : profiles) {
        engine::SearchResult res;
        try {
            res = engine::search_archive(dir, query);
        } catch (const engine::IndexBusyError& e) {
            // Kept apart from the general handler because search_status asks the user to try again
            // for a busy index, but not for an unreadable one.
            out.failures.push_back({name, true, tavolin::error_detail(e)});
            continue;
        } catch (const std::exception& e) {
            out.failures.push_back({name, false, tavolin::error_detail(e)});
            continue;
        } catch (...) {
            out.failures.push_back({name, false, tavolin::error_detail(std::current_exception())});
            continue;
        }
        out.rows.reserve(out.rows.size() + res.rows.size());
        for (auto& r : res.rows) {
            ResultRow row;
            // Moves the engine's fields into the base part of the row; only the profile name has
            // to be added.
            static_cast<engine::SearchRow&>(row) = std::move(r);
            row.profile = name;
            for (std::string* t : {&row.contact, &row.subject}) *t = engine::one_line(*t);
            // Sender and recipient are optional, so they are tested before their text is changed.
            for (auto* t : {&row.sender, &row.recipient})
                if (*t) **t = engine::one_line(**t);
            out.rows.push_back(std::move(row));
        }
        out.truncated = out.truncated || res.truncated;
    }
    // Stable, so rows with equal dates keep the profile order and, within a profile, the engine's
    // order.
    std::stable_sort(out.rows.begin(), out.rows.end(),
                     [](const ResultRow& a, const ResultRow& b) { return date_key(a) > date_key(b); });
    // Cut only after merging and sorting: two profiles that each return the full limit give twice
    // as many rows, and the newest half stays.
    if (out.rows.size() > static_cast<std::size_t>(engine::MAX_SEARCH_RESULTS)) {
        out.truncated = true;
        out.rows.resize(engine::MAX_SEARCH_RESULTS);
    }
    return out;
}

// Example: 12 rows from one profile while another is busy give "12 Treffer." followed by the busy
// notice. If the only profile is busy, just the notice appears.
QString search_status(const SearchOutcome& o) {
    QStringList busy, unreadable;
    for (const auto& f : o.failures) (f.busy ? busy : unreadable) << QString::fromStdString(f.profile);
    QStringList parts;
    // Without any answer a count of 0 would claim that nothing matched.
    if (!o.rows.empty() || o.failures.empty()) {
        QString count = QStringLiteral("%1 Treffer.").arg(o.rows.size());
        if (o.truncated) count += QStringLiteral(" Es gibt weitere Treffer – bitte Filter eingrenzen.");
        parts << count;
    }
    const QString sep = QStringLiteral(", ");
    if (!busy.isEmpty())
        parts << QStringLiteral("Index ist gerade belegt (%1), weil ein Archivierungslauf oder eine "
                                "Index-Aktualisierung hineinschreibt – bitte gleich noch einmal suchen.")
                     .arg(busy.join(sep));
    if (!unreadable.isEmpty())
        parts << QStringLiteral("Index konnte nicht gelesen werden: %1.").arg(unreadable.join(sep));
    return parts.join(QLatin1Char(' '));
}

// Body and attachments are read in separate try blocks, so a mail whose body fails can still offer
// its attachments.
PreviewContent read_preview(const fs::path& path) {
    PreviewContent c;
    try {
        c.body = QString::fromStdString(engine::get_body_text(path));
    } catch (const std::exception& e) {
        c.body = QStringLiteral("(Vorschau nicht möglich: %1)").arg(QString::fromStdString(tavolin::error_detail(e)));
    }
    try {
        // Names are altered in place and none is dropped, so their positions still match the
        // engine's attachment indexes.
        c.attachments = engine::list_attachments(path);
        // Direction marks would show "Rechnung_\u202Efdp.exe" as "Rechnung_exe.pdf".
        for (auto& n : c.attachments) n = tavolin::without_direction_controls(n);
    } catch (...) {
        c.attachments.clear();
    }
    return c;
}

BrowserWorker::BrowserWorker(QObject* parent) : QObject(parent) {}

void BrowserWorker::search(std::vector<std::pair<std::string, fs::path>> profiles, engine::SearchQuery query,
                           std::function<void(SearchOutcome)> done) {
    // If search 2 starts while search 1 runs, the counter is 2 when result 1 arrives, so it is
    // dropped and searching_ stays true until result 2.
    const std::uint64_t gen = ++search_gen_;
    searching_ = true;
    const QPointer<BrowserWorker> self(this);
    std::thread([self, gen, profiles = std::move(profiles), query = std::move(query), done = std::move(done)] {
        // Shared because std::function needs a copyable callable; copying the lambda then copies a
        // pointer and not all the rows.
        auto outcome = std::make_shared<SearchOutcome>(search_profiles(profiles, query));
        post_back(self, [self, gen, outcome, done] {
            if (gen != self->search_gen_) return;  // a newer search is under way
            // Cleared before the callback, so that code run from done no longer sees this search
            // as active.
            self->searching_ = false;
            done(std::move(*outcome));
        });
    }).detach();
}

void BrowserWorker::load_preview(fs::path path, std::function<void(PreviewContent)> done) {
    // Previews have their own counter, so a new search does not discard a preview that is still
    // loading.
    const std::uint64_t gen = ++preview_gen_;
    loading_preview_ = true;
    const QPointer<BrowserWorker> self(this);
    std::thread([self, gen, path = std::move(path), done = std::move(done)] {
        auto content = std::make_shared<PreviewContent>(read_preview(path));
        post_back(self, [self, gen, content, done] {
            if (gen != self->preview_gen_) return;  // another mail was selected meanwhile
            self->loading_preview_ = false;
            done(std::move(*content));
        });
    }).detach();
}

}  // namespace gui
