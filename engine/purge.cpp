// Retention purge: deletes archived files whose file-name date lies before the cut-off.
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"

namespace engine {

namespace {

// "YYYY-MM-DD_" at the start of the name, as a real calendar date.
std::optional<Date> date_prefix(const std::string& name) {
    if (name.size() < 11 || name[4] != '-' || name[7] != '-' || name[10] != '_') return std::nullopt;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (name[static_cast<std::size_t>(i)] < '0' || name[static_cast<std::size_t>(i)] > '9') return std::nullopt;
    const int y = std::stoi(name.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(name.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(name.substr(8, 2)));
    const Date date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    if (y < 1 || !date.ok()) return std::nullopt;
    return date;
}

bool ends_with_eml(const std::string& name) {
    return name.size() >= 4 && tavolin::to_lower_ascii(std::string_view(name).substr(name.size() - 4)) == ".eml";
}

}  // namespace

Date _years_ago(Date d, long long years) {
    const long long y = static_cast<long long>(static_cast<int>(d.year())) - years;
    if (y < 1 || y > 9999)
        throw tavolin::ValueError("Das Jahr " + std::to_string(y) + " liegt außerhalb des gültigen Bereichs (1 bis 9999).");
    Date result{std::chrono::year(static_cast<int>(y)), d.month(), d.day()};
    if (!result.ok()) result = Date{result.year(), std::chrono::February, std::chrono::day(28)};
    return result;
}

int purge_old_archives(const fs::path& profile_dir, const Config& cfg, bool dry_run,
                       const std::vector<fs::path>& would_archive) {
    if (!cfg.contains("delete_after_years_enabled") || !config_bool(cfg, "delete_after_years_enabled")) return 0;
    // Bounded by config_int: zero or fewer years would put the cut-off at today or later and
    // delete the whole archive.
    const long long years = cfg.contains("delete_after_years") ? config_int(cfg, "delete_after_years") : 10;
    const Date cutoff = _years_ago(tavolin::clock::today(), years);

    const fs::path target_dir = tavolin::u8path(config_text(cfg, "target_dir"));
    const std::string years_text = std::to_string(years);
    // A dry run's files exist only in its report; the real run would write them first and then
    // purge those dated before the cut-off in the same run.
    int planned = 0;
    auto report_planned = [&] {
        if (!dry_run) return;
        for (const fs::path& p : would_archive) {
            const auto date = date_prefix(tavolin::u8string(p.filename()));
            if (!date || *date >= cutoff) continue;
            log(profile_dir, "[Testlauf] Würde endgültig löschen (älter als " + years_text + " Jahre): " + path_text(p));
            ++planned;
        }
    };
    std::error_code ec;
    if (!fs::exists(target_dir, ec)) {
        report_planned();
        return planned;
    }

    std::unique_ptr<IndexDb> db;
    try {
        db = _init_index_db(profile_dir);
    } catch (const tavolin::DatabaseError&) {
        // Files go anyway; the next index refresh drops the rows of files that are gone.
    }

    // Candidates first, so deleting does not disturb the walk.
    std::vector<fs::path> due;
    fs::recursive_directory_iterator it;
    const bool is_dir = fs::is_directory(target_dir, ec);
    ec.clear();
    if (is_dir)  // a plain file of that name holds no archive
        it = fs::recursive_directory_iterator(target_dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const std::string name = tavolin::u8string(it->path().filename());
        if (!ends_with_eml(name)) continue;
        const auto date = date_prefix(name);
        if (!date || *date >= cutoff) continue;
        due.push_back(it->path());
    }
    if (ec) tavolin::throw_filesystem_error(fs::filesystem_error("Archivordner nicht lesbar", target_dir, ec));

    int count = 0;
    std::vector<std::string> deleted;  // full-text rows go in one pass at the end
    for (const fs::path& p : due) {
        const std::string ptext = path_text(p);
        if (dry_run) {
            log(profile_dir, "[Testlauf] Würde endgültig löschen (älter als " + years_text + " Jahre): " + ptext);
            ++count;
            continue;
        }
        std::error_code rec;
        if (!fs::remove(p, rec) || rec) {
            if (!rec) rec = std::make_error_code(std::errc::no_such_file_or_directory);
            log(profile_dir, "FEHLER: Konnte " + ptext + " nicht endgültig löschen: " +
                                 tavolin::error_detail(fs::filesystem_error("remove", p, rec)));
            continue;
        }
        ++count;
        if (db) {
            db->execute("DELETE FROM mails WHERE path = ?", {ptext});
            deleted.push_back(ptext);
        }
        log(profile_dir, "Endgültig gelöscht (älter als " + years_text + " Jahre): " + ptext);
    }
    report_planned();
    if (db) {
        delete_fts_rows(*db, deleted);
        db->commit();
        db->close();
    }
    return count + planned;
}

}  // namespace engine
