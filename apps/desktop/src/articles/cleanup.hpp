#pragma once
// Retention cleanup: deletes articles older than the retention period (favourites and
// highlighted articles stay) with their image files, then image files no record names.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/settings.hpp"  // kDefaultRetentionDays, the setting's default, when none is given
#include "platform/sqlite.hpp"

namespace cv {

struct CleanupResult {
  std::int64_t articles_deleted = 0;
  std::int64_t assets_deleted = 0;
  std::int64_t orphaned_files_deleted = 0;
};

struct CleanupStats {
  std::int32_t retention_days = kDefaultRetentionDays;
  std::int64_t articles_to_delete = 0;
  std::int64_t total_articles = 0;
  std::int64_t total_assets_size_bytes = 0;
};

nlohmann::ordered_json to_json(const CleanupResult& r);
nlohmann::ordered_json to_json(const CleanupStats& s);

// The cutoff in the form of `articles.created_at` (UTC "YYYY-MM-DD HH:MM:SS"), clamped to the
// years 0000..9999 for periods that reach beyond them.
std::string cleanup_cutoff_text(std::chrono::system_clock::time_point now, std::int32_t retention_days);

// Holds the database lock for its whole run. Used by `run_cleanup` and the start-up job.
CleanupResult cleanup_old_articles(AppState& state, std::optional<std::int32_t> retention_days);
// On the connection the caller holds locked: deletes the regular files directly in the image
// folder that no image record names; returns how many went.
std::int64_t remove_orphaned_files(sqlite::Database& db, const std::filesystem::path& images_dir);
CleanupStats get_cleanup_stats(AppState& state, std::optional<std::int32_t> retention_days);

}  // namespace cv
