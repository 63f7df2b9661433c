#pragma once
// The key-value settings table: (category, key) -> text value.
//
// Encodings every reader and writer follows: booleans are written "true"/"false" and read true
// for exactly "1" or "true" (read_bool; the sync/enabled key only for "true": read_true_only);
// numbers are signed 32-bit decimal text, read whole with an optional sign (read_i32); texts are
// unchanged. An absent or unreadable value reads as the caller's default.
//
// The caller holds the database lock for every call; nothing here locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite.hpp"

namespace cv::settings {

// Creates the table when no table named `settings` exists. Throws sqlite::Error.
void ensure_settings_table(sqlite::Database& db);
// The stored text, or nullopt for every kind of failure (no row, no table, not text, ...).
std::optional<std::string> get_setting(sqlite::Database& db, std::string_view category, std::string_view key);
// INSERT OR REPLACE. Throws sqlite::Error (e.g. "no such table: settings").
void set_setting(sqlite::Database& db, std::string_view category, std::string_view key, std::string_view value);
// Converts the old one-row layout (id INTEGER PRIMARY KEY, language, retention_days,
// auto_cleanup) into the key-value table, inside a savepoint: either the whole conversion
// happens or nothing does. A leftover settings_new of an interrupted run is replaced. Values of
// row 1 that cannot be read are left out (their defaults apply). Throws sqlite::Error.
void migrate_old_settings_table(sqlite::Database& db);

// Runs a one-value query whose text names category and key (the start-up readers); nullopt on
// any failure, a missing table included.
std::optional<std::string> read_single(sqlite::Database& db, std::string_view sql);

bool read_bool(const std::optional<std::string>& stored, bool fallback);
bool read_true_only(const std::optional<std::string>& stored);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::int32_t read_i32(const std::optional<std::string>& stored, std::int32_t fallback);

inline std::string write_bool(bool v) { return v ? "true" : "false"; }
inline std::string write_i32(std::int32_t v) { return std::to_string(v); }

}  // namespace cv::settings
