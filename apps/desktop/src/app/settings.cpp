/*
 * Carries one settings record between three forms: text rows in the key-value table, the
 * AppSettings struct, and the JSON the commands exchange. get_settings goes from the table through
 * read_app_settings to to_json, while update_settings goes from JSON through the decoder to
 * write_app_settings. Both commands make the table and convert an older layout first, inside the
 * database access that `with` gives them. Category and key names are plain strings repeated in the
 * readers and the writer, so a renamed key must change in both. The single-setting readers also
 * serve read_app_settings, which keeps their defaults the same at start-up and on the settings
 * screen.
 */
#include "app/settings.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/settings_store.hpp"
#include "logging/logging.hpp"
#include "platform/paths.hpp"

namespace cv {
namespace {

// Only quotes and backslashes are escaped, so a"b\c comes out as "a\"b\\c". A line break passes
// through unchanged, which makes this suitable for log text but not for building JSON.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The default of true covers only an absent value. A stored text such as "yes" is neither "1" nor
// "true", so it reads as false.
bool read_auto_cleanup(sqlite::Database& db) {
  return settings::read_bool(settings::get_setting(db, "cleanup", "auto_cleanup"), kDefaultAutoCleanup);
}

// Text that is not a whole number, such as "30 days", gives the default, but no range is checked:
// a stored "0" or "-5" reaches the caller as it is.
std::int32_t read_retention_days(sqlite::Database& db) {
  return settings::read_i32(settings::get_setting(db, "cleanup", "retention_days"), kDefaultRetentionDays);
}

bool read_auto_sync_on_startup(sqlite::Database& db) {
  return settings::read_bool(settings::get_setting(db, "sync", "auto_sync_on_startup"), kDefaultAutoSyncOnStartup);
}

bool read_debug_enabled(sqlite::Database& db) {
  return settings::read_bool(settings::get_setting(db, "debug", "enabled"), kDefaultDebugEnabled);
}

bool read_minimize_to_tray(sqlite::Database& db) {
  return settings::read_bool(settings::get_setting(db, "display", "minimize_to_tray"), kDefaultMinimizeToTray);
}

std::optional<std::string> read_debug_log_path(sqlite::Database& db) {
  auto v = settings::get_setting(db, "debug", "log_path");
  // An empty text counts as nothing stored. Kept as a path it would be relative, and
  // read_log_config would join it to data_dir and put the logs directly there instead of in
  // `logs`.
  if (v && v->empty()) v.reset();
  return v;
}

// Unlike the log path, an empty stored level is returned as it is; only an absent one becomes the
// default.
std::string read_debug_log_level(sqlite::Database& db) {
  return settings::get_setting(db, "debug", "log_level").value_or(kDefaultDebugLogLevel);
}

std::filesystem::path default_log_dir(const std::filesystem::path& data_dir) { return data_dir / "logs"; }

log::LogConfig read_log_config(sqlite::Database& db, const std::filesystem::path& data_dir) {
  log::LogConfig c;
  c.file_logging = read_debug_enabled(db);
  c.log_dir = default_log_dir(data_dir);
  if (auto stored = read_debug_log_path(db)) {
    std::filesystem::path p(*stored);
    // With data_dir /data/cv, a stored "mylogs" gives /data/cv/mylogs, while a stored "/var/tmp/l"
    // is used unchanged.
    c.log_dir = p.is_relative() ? data_dir / p : p;
  }
  c.level = log::parse_log_level(read_debug_log_level(db));
  return c;
}

AppSettings read_app_settings(sqlite::Database& db, const std::filesystem::path& data_dir) {
  using namespace settings;
  // Supplies the fallbacks for the settings without a reader of their own, so a default changed in
  // the struct applies here without a second edit.
  AppSettings d;  // defaults
  auto get = [&](const char* category, const char* key) { return get_setting(db, category, key); };
  auto text = [&](const char* category, const char* key, const std::string& fallback) {
    return get(category, key).value_or(fallback);
  };

  AppSettings s;
  s.language = text("display", "language", d.language);
  s.theme = text("display", "theme", d.theme);
  s.retention_days = read_retention_days(db);
  s.auto_cleanup = read_auto_cleanup(db);
  s.auto_sync_on_startup = read_auto_sync_on_startup(db);
  s.min_reading_duration = read_i32(get("action", "min_reading_duration"), d.min_reading_duration);
  s.progress_save_interval = read_i32(get("action", "progress_save_interval"), d.progress_save_interval);
  s.font_size_small = read_i32(get("display", "font_size_small"), d.font_size_small);
  s.font_size_medium = read_i32(get("display", "font_size_medium"), d.font_size_medium);
  s.font_size_large = read_i32(get("display", "font_size_large"), d.font_size_large);
  s.minimize_to_tray = read_minimize_to_tray(db);
  // Takes no fallback: an absent row reads as false, and so does "1", which the other booleans
  // accept as true.
  s.sync_enabled = read_true_only(get("sync", "enabled"));
  s.sync_server_url = text("sync", "server_url", d.sync_server_url);
  s.sync_auto_interval = read_i32(get("sync", "auto_interval"), d.sync_auto_interval);
  s.debug_enabled = read_debug_enabled(db);
  // With no folder stored, the record shows the path of the default one rather than an empty text.
  // A relative stored path is passed on as written; only read_log_config resolves it against
  // data_dir.
  s.debug_log_path = read_debug_log_path(db).value_or(paths::to_display_text(default_log_dir(data_dir)));
  s.debug_log_level = read_debug_log_level(db);
  s.debug_log_max_size = read_i32(get("debug", "log_max_size"), d.debug_log_max_size);
  return s;
}

// Each value is its own statement and no transaction is opened here, so a failure partway leaves
// the earlier values written unless the caller wraps the call, as update_settings does. Numbers
// are stored without a range check.
void write_app_settings(sqlite::Database& db, const AppSettings& s) {
  using namespace settings;
  set_setting(db, "display", "language", s.language);
  set_setting(db, "display", "theme", s.theme);
  set_setting(db, "display", "font_size_small", write_i32(s.font_size_small));
  set_setting(db, "display", "font_size_medium", write_i32(s.font_size_medium));
  set_setting(db, "display", "font_size_large", write_i32(s.font_size_large));
  set_setting(db, "display", "minimize_to_tray", write_bool(s.minimize_to_tray));
  set_setting(db, "cleanup", "retention_days", write_i32(s.retention_days));
  set_setting(db, "cleanup", "auto_cleanup", write_bool(s.auto_cleanup));
  set_setting(db, "sync", "auto_sync_on_startup", write_bool(s.auto_sync_on_startup));
  set_setting(db, "action", "min_reading_duration", write_i32(s.min_reading_duration));
  set_setting(db, "action", "progress_save_interval", write_i32(s.progress_save_interval));
  set_setting(db, "sync", "enabled", write_bool(s.sync_enabled));
  set_setting(db, "sync", "server_url", s.sync_server_url);
  set_setting(db, "sync", "auto_interval", write_i32(s.sync_auto_interval));
  set_setting(db, "debug", "enabled", write_bool(s.debug_enabled));
  // An empty path is stored as an empty row, which read_debug_log_path later reads as none, so
  // clearing the field brings back the default folder.
  set_setting(db, "debug", "log_path", s.debug_log_path);
  set_setting(db, "debug", "log_level", s.debug_log_level);
  set_setting(db, "debug", "log_max_size", write_i32(s.debug_log_max_size));
}

// The names are those of the flat record, not the table's keys: the row sync/enabled appears as
// sync_enabled. They must match the names in the decoder, or a record sent out could not be read
// back. The ordered type keeps the members in the order listed.
nlohmann::ordered_json to_json(const AppSettings& s) {
  return {{"language", s.language},
          {"theme", s.theme},
          {"retention_days", s.retention_days},
          {"auto_cleanup", s.auto_cleanup},
          {"auto_sync_on_startup", s.auto_sync_on_startup},
          {"min_reading_duration", s.min_reading_duration},
          {"progress_save_interval", s.progress_save_interval},
          {"font_size_small", s.font_size_small},
          {"font_size_medium", s.font_size_medium},
          {"font_size_large", s.font_size_large},
          {"minimize_to_tray", s.minimize_to_tray},
          {"sync_enabled", s.sync_enabled},
          {"sync_server_url", s.sync_server_url},
          {"sync_auto_interval", s.sync_auto_interval},
          {"debug_enabled", s.debug_enabled},
          {"debug_log_path", s.debug_log_path},
          {"debug_log_level", s.debug_log_level},
          {"debug_log_max_size", s.debug_log_max_size}};
}

// Placeholders take their arguments by position, so two integers swapped in the list would print
// under each other's names without an error. Doubled braces are how fmt writes a literal brace.
std::string debug_text(const AppSettings& s) {
  return fmt::format(
      "AppSettings {{ language: {}, theme: {}, retention_days: {}, auto_cleanup: {}, auto_sync_on_startup: {}, "
      "min_reading_duration: {}, progress_save_interval: {}, font_size_small: {}, font_size_medium: {}, "
      "font_size_large: {}, minimize_to_tray: {}, sync_enabled: {}, sync_server_url: {}, sync_auto_interval: {}, "
      "debug_enabled: {}, debug_log_path: {}, debug_log_level: {}, debug_log_max_size: {} }}",
      quoted(s.language), quoted(s.theme), s.retention_days, s.auto_cleanup, s.auto_sync_on_startup,
      s.min_reading_duration, s.progress_save_interval, s.font_size_small, s.font_size_medium, s.font_size_large,
      s.minimize_to_tray, s.sync_enabled, quoted(s.sync_server_url), s.sync_auto_interval, s.debug_enabled,
      quoted(s.debug_log_path), quoted(s.debug_log_level), s.debug_log_max_size);
}

namespace json {

// Every field is asked for as required, so the caller must send the whole record; the struct's
// defaults do not fill gaps. A new setting needs its name in the list given to Fields as well as a
// line below. Types are checked here, but values are not: a negative font size is accepted.
AppSettings Decoder<AppSettings>::decode(const nlohmann::json& v) {
  Fields f(v, "AppSettings",
           {"language", "theme", "retention_days", "auto_cleanup", "auto_sync_on_startup", "min_reading_duration",
            "progress_save_interval", "font_size_small", "font_size_medium", "font_size_large", "minimize_to_tray",
            "sync_enabled", "sync_server_url", "sync_auto_interval", "debug_enabled", "debug_log_path",
            "debug_log_level", "debug_log_max_size"});
  AppSettings s;
  s.language = f.required<std::string>("language");
  s.theme = f.required<std::string>("theme");
  s.retention_days = f.required<std::int32_t>("retention_days");
  s.auto_cleanup = f.required<bool>("auto_cleanup");
  s.auto_sync_on_startup = f.required<bool>("auto_sync_on_startup");
  s.min_reading_duration = f.required<std::int32_t>("min_reading_duration");
  s.progress_save_interval = f.required<std::int32_t>("progress_save_interval");
  s.font_size_small = f.required<std::int32_t>("font_size_small");
  s.font_size_medium = f.required<std::int32_t>("font_size_medium");
  s.font_size_large = f.required<std::int32_t>("font_size_large");
  s.minimize_to_tray = f.required<bool>("minimize_to_tray");
  s.sync_enabled = f.required<bool>("sync_enabled");
  s.sync_server_url = f.required<std::string>("sync_server_url");
  s.sync_auto_interval = f.required<std::int32_t>("sync_auto_interval");
  s.debug_enabled = f.required<bool>("debug_enabled");
  s.debug_log_path = f.required<std::string>("debug_log_path");
  s.debug_log_level = f.required<std::string>("debug_log_level");
  s.debug_log_max_size = f.required<std::int32_t>("debug_log_max_size");
  return s;
}

}  // namespace json
}  // namespace cv

CV_COMMAND(get_settings) {
  auto& state = ctx.state;
  return state.db->with([&](cv::sqlite::Database& db) {
    // Creating the table leaves an old-layout one alone, since the name is already taken, and the
    // next call then converts it. Reading the settings can therefore write to the database.
    cv::settings::ensure_settings_table(db);
    cv::settings::migrate_old_settings_table(db);
    return cv::to_json(cv::read_app_settings(db, state.data_dir));
  });
}

CV_COMMAND(update_settings) {
  // Decoded before the database is used, so input that does not form a record changes nothing.
  auto input = ctx.args.required<cv::AppSettings>("settings");
  ctx.state.db->with([&](cv::sqlite::Database& db) {
    // All or nothing: a failed write leaves the stored set as it was.
    db.transaction([&] {
      cv::settings::ensure_settings_table(db);
      // The conversion's savepoint nests inside this transaction, so if a later write fails, the
      // conversion is undone along with the values.
      cv::settings::migrate_old_settings_table(db);
      cv::write_app_settings(db, input);
    });
    LOG_DEBUG("corvella::settings", "Settings updated: {}", cv::debug_text(input));
  });
  return nullptr;
}
