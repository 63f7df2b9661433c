#pragma once
// The application settings record shared with the settings screen, and how it maps onto the
// settings table; the readers of the settings that start-up reads one by one. Commands:
// get_settings, update_settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "formats/json_decode.hpp"
#include "logging/logging_setup.hpp"
#include "platform/sqlite.hpp"

namespace cv {

inline constexpr const char* kDefaultSyncServerUrl = "http://127.0.0.1:8080";
// The defaults of the settings that are also read on their own (at start-up, on closing the
// window).
inline constexpr std::int32_t kDefaultRetentionDays = 30;
inline constexpr bool kDefaultAutoCleanup = true;
inline constexpr bool kDefaultAutoSyncOnStartup = true;
inline constexpr bool kDefaultDebugEnabled = false;
inline constexpr const char* kDefaultDebugLogLevel = "debug";
inline constexpr bool kDefaultMinimizeToTray = true;

struct AppSettings {
  std::string language = "auto";
  std::string theme = "auto";
  std::int32_t retention_days = kDefaultRetentionDays;
  bool auto_cleanup = kDefaultAutoCleanup;
  bool auto_sync_on_startup = kDefaultAutoSyncOnStartup;
  std::int32_t min_reading_duration = 5;
  std::int32_t progress_save_interval = 5;
  std::int32_t font_size_small = 14;
  std::int32_t font_size_medium = 16;
  std::int32_t font_size_large = 20;
  bool minimize_to_tray = kDefaultMinimizeToTray;
  bool sync_enabled = false;
  std::string sync_server_url = kDefaultSyncServerUrl;
  std::int32_t sync_auto_interval = 15;
  bool debug_enabled = kDefaultDebugEnabled;
  std::string debug_log_path;  // default: default_log_dir(data_dir)
  std::string debug_log_level = kDefaultDebugLogLevel;
  std::int32_t debug_log_max_size = 10;

  bool operator==(const AppSettings&) const = default;
};

// One reader for each setting read on its own, with its default for an absent or
// unreadable value (a missing table included); read_app_settings reads them the same way. The
// caller holds the lock.
bool read_auto_cleanup(sqlite::Database& db);
std::int32_t read_retention_days(sqlite::Database& db);
bool read_auto_sync_on_startup(sqlite::Database& db);
bool read_debug_enabled(sqlite::Database& db);
bool read_minimize_to_tray(sqlite::Database& db);
// The stored log folder, none when absent or empty (then default_log_dir applies).
std::optional<std::string> read_debug_log_path(sqlite::Database& db);
std::string read_debug_log_level(sqlite::Database& db);
// The folder `logs` inside the data directory.
std::filesystem::path default_log_dir(const std::filesystem::path& data_dir);

// The logger's configuration from the `debug` settings: file logging, the log folder (a relative
// stored path is taken inside data_dir) and the level. log_max_size is carried by the record
// and read by nothing, since files roll by date only.
log::LogConfig read_log_config(sqlite::Database& db, const std::filesystem::path& data_dir);

// The record as read from the table (defaults for absent or unreadable values). Caller holds
// the lock and has made sure the table exists.
AppSettings read_app_settings(sqlite::Database& db, const std::filesystem::path& data_dir);
// Writes the eighteen values (throws sqlite::Error at the first failed write).
void write_app_settings(sqlite::Database& db, const AppSettings& s);

nlohmann::ordered_json to_json(const AppSettings& s);
// "AppSettings { language: \"auto\", ... }"
std::string debug_text(const AppSettings& s);

namespace json {
template <>
struct Decoder<AppSettings> {
  static AppSettings decode(const nlohmann::json& v);
};
}  // namespace json

}  // namespace cv
