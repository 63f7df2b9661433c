/*
 * Removes expired articles and their image files, and reports beforehand what a run would remove.
 * Under one hold of the database lock, a cleanup selects the ids, collects their file names,
 * deletes the rows in one transaction and only then touches the files. A sweep of the image folder
 * follows, which also runs when no article has expired. The statistics use the same cutoff and
 * condition but delete nothing.
 */
#include "articles/cleanup.hpp"

#include <chrono>
#include <ctime>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "articles/article_images.hpp"
#include "logging/logging.hpp"
#include "platform/file_write.hpp"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "corvella::cleanup";

// Well under SQLite's limit of bound parameters per statement.
constexpr std::size_t kDeleteChunk = 500;

// Shared by the cleanup and the statistics, so the count shown and the rows deleted follow one
// rule. ?1 is the cutoff text; fixed-width timestamps sort as text in time order, and an article
// created exactly at the cutoff stays. A NULL date or favourite flag keeps the row too, because
// the condition is then not true.
constexpr const char* kSelectedWhere =
    "FROM articles a WHERE a.created_at < ?1 AND a.is_favorite = FALSE AND NOT EXISTS "
    "( SELECT 1 FROM highlights h WHERE h.article_id = a.id )";

std::string system_text(const std::error_code& ec) { return ec.message(); }

// A download writes its image under a hidden temporary name for the whole transfer and renames it
// into place when complete. The file of one still running in this process is left to it; one
// that no download here writes goes once none can still be writing it (another process, or one
// that ended mid-transfer): each attempt ends within its time-out, far below this age.
constexpr auto kStalePartialImage = std::chrono::hours(1);

// The name is tested first, so an ordinary image gets no protection here, however new it is. A
// partial file not pending in this process is kept by age: one modified 59 minutes ago stays, one
// of 61 minutes may go. If the time cannot be read, the file does not count as in progress.
bool download_in_progress(const fs::path& p, std::string_view name) {
  if (!is_partial_image_name(name)) return false;
  if (files::is_pending(p)) return true;
  std::error_code ec;
  const auto modified = fs::last_write_time(p, ec);
  return !ec && fs::file_time_type::clock::now() - modified < kStalePartialImage;
}

// Regular files (links followed) directly in the folder; a missing folder has none.
template <class F>
void for_each_regular_file(const fs::path& dir, F&& f) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(system_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(system_text(ec));
    std::error_code sec;
    auto status = fs::status(it->path(), sec);
    // An entry whose status cannot be read, such as a link to a missing target, is passed over and
    // does not end the walk.
    if (sec || !fs::is_regular_file(status)) continue;
    f(it->path());
  }
  // A failed increment leaves the end iterator, which stops the loop before its own check; without
  // this one a walk broken off halfway would pass for a complete one.
  if (ec) throw Error(system_text(ec));
}

// Deletes n articles, n being at least 1 and at most kDeleteChunk. For 1,200 ids the caller makes
// chunks of 500, 500 and 200.
void delete_article_chunk(sqlite::Database& db, const std::int64_t* ids, std::size_t n) {
  std::string sql = "DELETE FROM articles WHERE id IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
  sql += ")";
  // Full chunks share one SQL text, so that statement is worth caching; a remainder can have a
  // different length each time and is prepared just for this call.
  auto st = n == kDeleteChunk ? db.cached(sql) : db.prepare(sql);
  for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[i]);
  st.exec();
}

}  // namespace

nlohmann::ordered_json to_json(const CleanupResult& r) {
  nlohmann::ordered_json j;
  j["articles_deleted"] = r.articles_deleted;
  j["assets_deleted"] = r.assets_deleted;
  j["orphaned_files_deleted"] = r.orphaned_files_deleted;
  return j;
}

nlohmann::ordered_json to_json(const CleanupStats& s) {
  nlohmann::ordered_json j;
  j["retention_days"] = s.retention_days;
  j["articles_to_delete"] = s.articles_to_delete;
  j["total_articles"] = s.total_articles;
  j["total_assets_size_bytes"] = s.total_assets_size_bytes;
  return j;
}

std::string cleanup_cutoff_text(std::chrono::system_clock::time_point now, std::int32_t retention_days) {
  using namespace std::chrono;
  const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  // The period is widened before multiplying, as a large 32-bit count of days times 86400 would
  // overflow. With 30 days, 2,592,000 seconds are taken off: 2024-03-31 12:00:00 gives 2024-03-01
  // 12:00:00.
  const std::int64_t cutoff = now_s - static_cast<std::int64_t>(retention_days) * 86400;
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00 UTC
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59 UTC
  // Clamping keeps the year at four digits, which the text comparison with created_at relies on.
  if (cutoff < kFirst) return "0000-01-01 00:00:00";
  if (cutoff > kLast) return "9999-12-31 23:59:59";
  std::time_t t = static_cast<std::time_t>(cutoff);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::int64_t remove_orphaned_files(sqlite::Database& db, const fs::path& images_dir) {
  // The names are read once, ahead of the walk. A record added during it would go unnoticed and
  // its file would be deleted, so the caller must keep the lock throughout.
  std::unordered_set<std::string> referenced;
  {
    auto st = db.cached("SELECT local_path FROM article_assets WHERE local_path != ''");
    while (st.step()) referenced.insert(st.get_text(0));
  }
  LOG_TRACE(kLog, "Found {} referenced files in database", referenced.size());
  std::int64_t count = 0;
  for_each_regular_file(images_dir, [&](const fs::path& p) {
    std::string name;
    try {
      name = p.filename().string();
    } catch (...) {
    }
    if (referenced.count(name)) return;
    if (download_in_progress(p, name)) {
      LOG_DEBUG(kLog, "Keeping the file of a download in progress: {}", p.string());
      return;
    }
    std::error_code ec;
    // A file that has vanished meanwhile makes remove answer false without an error; it is not
    // counted, so the total holds only files removed here.
    if (!fs::remove(p, ec) || ec) {
      LOG_WARN(kLog, "Failed to delete orphaned file {}: {}", p.string(), system_text(ec));
      return;
    }
    LOG_DEBUG(kLog, "Deleted orphaned file: {}", p.string());
    ++count;
  });
  if (count > 0) LOG_DEBUG(kLog, "Cleaned up {} orphaned files", count);
  return count;
}

CleanupResult cleanup_old_articles(AppState& state, std::optional<std::int32_t> retention_days) {
  return state.db->with([&](sqlite::Database& db) {
    const std::int32_t days = retention_days.value_or(kDefaultRetentionDays);
    const std::string cutoff = cleanup_cutoff_text(std::chrono::system_clock::now(), days);
    LOG_INFO(kLog, "Starting cleanup: retention_days={}", days);
    LOG_DEBUG(kLog, "Cleanup cutoff_date={}", cutoff);

    std::vector<std::int64_t> ids;
    {
      auto st = db.cached(fmt::format("SELECT a.id {}", kSelectedWhere));
      st.bind(1, cutoff);
      while (st.step()) ids.push_back(st.get_int64(0));
    }
    LOG_DEBUG(kLog, "Found {} articles to delete", ids.size());

    CleanupResult result;
    // With nothing expired, only the sweep runs; the VACUUM is skipped, as no article rows were
    // freed.
    if (ids.empty()) {
      result.orphaned_files_deleted = remove_orphaned_files(db, state.images_dir);
      return result;
    }

    // Collected before the articles are deleted, so the list does not depend on what the deletion
    // leaves in article_assets.
    std::vector<std::string> files;
    {
      auto st = db.cached("SELECT local_path FROM article_assets WHERE article_id = ?1 AND local_path != ''");
      for (auto id : ids) {
        // SQLite refuses to bind to a statement that has been stepped and not reset.
        st.reset();
        st.bind(1, id);
        while (st.step()) files.push_back(st.get_text(0));
      }
    }
    LOG_DEBUG(kLog, "Found {} asset files to delete", files.size());

    // All rows go in one transaction, before any file: a failed delete leaves every article with
    // its images, and no article can point at a file that is already gone.
    db.transaction([&] {
      for (std::size_t i = 0; i < ids.size(); i += kDeleteChunk)
        delete_article_chunk(db, ids.data() + i, std::min(kDeleteChunk, ids.size() - i));
    });

    for (const auto& local : files) {
      auto path = image_file_path(state.images_dir, local);
      if (!path) {
        LOG_WARN(kLog, "Skipping asset record that is not a plain file name: {}", local);
        continue;
      }
      std::error_code ec;
      // Looks at the entry itself and does not follow a link, so a dangling link is still removed.
      // When two records name one file, the second finds it gone and it is counted once.
      if (!fs::exists(fs::symlink_status(*path, ec))) {
        LOG_DEBUG(kLog, "Asset file already gone: {}", path->string());
        continue;
      }
      if (!fs::remove(*path, ec) || ec) {
        LOG_WARN(kLog, "Failed to delete asset file {}: {}", path->string(), system_text(ec));
        continue;
      }
      LOG_DEBUG(kLog, "Deleted asset file: {}", path->string());
      ++result.assets_deleted;
    }

    result.articles_deleted = static_cast<std::int64_t>(ids.size());
    // Also gets another try at files the loop above could not delete, if no record names them any
    // more; those count as orphaned, not as assets.
    result.orphaned_files_deleted = remove_orphaned_files(db, state.images_dir);
    // SQLite cannot run VACUUM inside a transaction, so it has to follow the one above. If it
    // fails, the deletions are already committed.
    db.exec_batch("VACUUM");
    LOG_INFO(kLog, "Cleanup completed: {} articles deleted, {} assets deleted, {} orphaned files removed",
             result.articles_deleted, result.assets_deleted, result.orphaned_files_deleted);
    return result;
  });
}

CleanupStats get_cleanup_stats(AppState& state, std::optional<std::int32_t> retention_days) {
  return state.db->with([&](sqlite::Database& db) {
    CleanupStats s;
    s.retention_days = retention_days.value_or(kDefaultRetentionDays);
    const std::string cutoff = cleanup_cutoff_text(std::chrono::system_clock::now(), s.retention_days);
    s.articles_to_delete = db.query_row(fmt::format("SELECT COUNT(*) {}", kSelectedWhere),
                                        [](const sqlite::Statement& st) { return st.get_int64(0); }, cutoff);
    s.total_articles = db.query_row("SELECT COUNT(*) FROM articles",
                                    [](const sqlite::Statement& st) { return st.get_int64(0); });
    // Adds up the regular files in the folder whether or not a record names them, so orphaned and
    // partial downloads count as well. A file whose size cannot be read adds nothing.
    for_each_regular_file(state.images_dir, [&](const fs::path& p) {
      std::error_code ec;
      auto size = fs::file_size(p, ec);
      if (!ec) s.total_assets_size_bytes += static_cast<std::int64_t>(size);
    });
    return s;
  });
}

}  // namespace cv

// Without retentionDays the empty optional is passed on, and cleanup_old_articles puts in the
// default.
CV_COMMAND(run_cleanup) {
  auto days = ctx.args.optional<std::int32_t>("retentionDays");
  return cv::to_json(cv::cleanup_old_articles(ctx.state, days));
}

CV_COMMAND(get_cleanup_stats) {
  auto days = ctx.args.optional<std::int32_t>("retentionDays");
  return cv::to_json(cv::get_cleanup_stats(ctx.state, days));
}
