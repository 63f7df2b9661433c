/*
 * Keeps settings as text rows and turns that text into booleans and integers. Reading is lenient:
 * get_setting and read_single turn database errors into nullopt, and read_bool and read_i32 then
 * apply the caller's fallback. Writing and conversion throw instead, so a lost change is noticed.
 * migrate_old_settings_table rebuilds an older one-row table under a second name and swaps it in;
 * until that has run, set_setting cannot write to such a table.
 */
#include "app/settings_store.hpp"

#include <limits>

#include "logging/logging.hpp"

namespace cv::settings {
namespace {

constexpr const char* kTarget = "corvella::settings";

constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "    category TEXT NOT NULL,\n"
    "    key TEXT NOT NULL,\n"
    "    value TEXT NOT NULL,\n"
    "    PRIMARY KEY (category, key)\n"
    ")";

// Must keep the same columns and key as kCreateSettings, because this table takes over the name
// `settings` after the conversion.
constexpr const char* kCreateSettingsNew =
    "CREATE TABLE settings_new (\n"
    "    category TEXT NOT NULL,\n"
    "    key TEXT NOT NULL,\n"
    "    value TEXT NOT NULL,\n"
    "    PRIMARY KEY (category, key)\n"
    ")";

// Reads column `col` of row 1 as a 32-bit integer stored as an integer; nullopt otherwise.
std::optional<std::int32_t> stored_i32(const sqlite::Statement& st, int col) {
  auto v = st.get_value(col);
  auto* i = std::get_if<std::int64_t>(&v);
  // The range is checked before the cast, so 3000000000 gives nullopt instead of a wrapped number.
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*i);
}

}  // namespace

void ensure_settings_table(sqlite::Database& db) { db.prepare(kCreateSettings).exec(); }

// On a table still in the old layout the query names columns that do not exist, so preparing it
// fails and each setting reads as absent until the conversion has run.
std::optional<std::string> get_setting(sqlite::Database& db, std::string_view category, std::string_view key) {
  try {
    auto st = db.prepare("SELECT value FROM settings WHERE category = ?1 AND key = ?2");
    st.bind(1, category).bind(2, key);
    if (!st.step()) return std::nullopt;
    if (!st.is_text(0)) return std::nullopt;
    return st.get_text(0);
  } catch (const sqlite::Error&) {
    return std::nullopt;
  }
}

void set_setting(sqlite::Database& db, std::string_view category, std::string_view key, std::string_view value) {
  auto st = db.prepare("INSERT OR REPLACE INTO settings (category, key, value) VALUES (?1, ?2, ?3)");
  st.bind(1, category).bind(2, key).bind(3, value);
  st.exec();
}

void migrate_old_settings_table(sqlite::Database& db) {
  // SQLite keeps the text of the CREATE statement, and the id column in it marks the old layout.
  // The new layout has no such column, so a repeated call, or one without any table, stops at the
  // check below.
  bool old_layout = db.query_row(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='settings' AND sql LIKE "
      "'%id INTEGER PRIMARY KEY%')",
      [](auto& s) { return s.get_int64(0) != 0; });
  if (!old_layout) return;
  LOG_DEBUG(kTarget, "Migrating old settings table to new key-value format...");

  // Each value on its own: a value of row 1 that cannot be read leaves just that setting at its
  // default, and the table is still converted so settings can be saved again.
  std::optional<std::string> language;
  std::optional<std::int32_t> retention_days, auto_cleanup;
  // The statement lives only inside this block: SQLite refuses to drop a table while a query on it
  // is still open.
  try {
    auto st = db.prepare("SELECT language, retention_days, auto_cleanup FROM settings WHERE id = 1");
    if (st.step()) {
      // Caught separately so that an unreadable language does not skip the two numbers after it.
      try {
        if (st.is_text(0)) language = st.get_text(0);
      } catch (const sqlite::Error&) {
      }
      retention_days = stored_i32(st, 1);
      auto_cleanup = stored_i32(st, 2);
    }
  } catch (const sqlite::Error& e) {
    LOG_DEBUG(kTarget, "Old settings row could not be read, converting with defaults: {}", e.debug_text());
  }

  // A savepoint, so the conversion is whole or absent even inside a caller's transaction.
  db.exec_batch("SAVEPOINT settings_conversion");
  try {
    db.exec_batch("DROP TABLE IF EXISTS settings_new");  // left by an interrupted conversion
    db.prepare(kCreateSettingsNew).exec();
    auto put = [&](const char* category, const char* key, const std::string& value) {
      auto st = db.prepare("INSERT INTO settings_new (category, key, value) VALUES (?1, ?2, ?3)");
      st.bind(1, category).bind(2, key).bind(3, value);
      st.exec();
    };
    if (language) put("display", "language", *language);
    if (retention_days) put("cleanup", "retention_days", std::to_string(*retention_days));
    // An old 1 becomes "1", which read_bool takes as true; 0 becomes "0" and reads as false.
    if (auto_cleanup) put("cleanup", "auto_cleanup", std::to_string(*auto_cleanup));
    // The old table has to go first, since a rename to a name in use fails.
    db.prepare("DROP TABLE settings").exec();
    db.prepare("ALTER TABLE settings_new RENAME TO settings").exec();
    db.exec_batch("RELEASE settings_conversion");
  } catch (...) {
    try {
      db.exec_batch("ROLLBACK TO settings_conversion");
      // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE closes it. Errors
      // from either are swallowed so that the original one is rethrown.
      db.exec_batch("RELEASE settings_conversion");
    } catch (...) {
    }
    throw;
  }
  LOG_DEBUG(kTarget, "Settings migration completed");
}

std::optional<std::string> read_single(sqlite::Database& db, std::string_view sql) {
  try {
    auto st = db.cached(sql);
    if (!st.step()) return std::nullopt;
    if (!st.is_text(0)) return std::nullopt;
    return st.get_text(0);
  } catch (const sqlite::Error&) {
    return std::nullopt;
  }
}

bool read_bool(const std::optional<std::string>& stored, bool fallback) {
  if (!stored) return fallback;
  return *stored == "1" || *stored == "true";
}

bool read_true_only(const std::optional<std::string>& stored) { return stored && *stored == "true"; }

std::optional<std::int32_t> parse_i32(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stops long digit strings before they can overflow 64 bits. The limit is one above the
    // maximum so that "-2147483648" gets through; "2147483648" without a sign is refused by the
    // check after the loop.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// A number out of range gives the fallback; it is not clamped to the nearest limit.
std::int32_t read_i32(const std::optional<std::string>& stored, std::int32_t fallback) {
  if (!stored) return fallback;
  return parse_i32(*stored).value_or(fallback);
}

}  // namespace cv::settings
