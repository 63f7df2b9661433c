#pragma once
// The application settings record shared with the settings screen, and how it maps onto the
// settings table. Commands: get_settings, update_settings.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "formats/json_decode.hpp"
#include "platform/sqlite.hpp"

namespace cv {

inline constexpr const char* kDefaultSyncServerUrl = "http://127.0.0.1:8080";

struct AppSettings {
  std::string language = "auto";
  std::string theme = "auto";
  std::int32_t retention_days = 30;
  bool auto_cleanup = true;
  bool auto_sync_on_startup = true;
  std::int32_t min_reading_duration = 5;
  std::int32_t progress_save_interval = 5;
  std::int32_t font_size_small = 14;
  std::int32_t font_size_medium = 16;
  std::int32_t font_size_large = 20;
  bool minimize_to_tray = true;
  bool sync_enabled = false;
  std::string sync_server_url = kDefaultSyncServerUrl;
  std::int32_t sync_auto_interval = 15;
  bool debug_enabled = false;
  std::string debug_log_path;  // default: <data_dir>/logs
  std::string debug_log_level = "debug";
  std::int32_t debug_log_max_size = 10;

  bool operator==(const AppSettings&) const = default;
};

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
