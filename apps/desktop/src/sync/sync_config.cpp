/*
 * Stores the sync settings as text rows and rebuilds them from those rows. Loading creates the
 * table first, then reads each key separately, so one bad row does not stop the others. Tokens are
 * sealed on the way to the table and opened on the way back, while the ids travel as decimal text.
 * An absent optional value is saved as empty text.
 */
#include "sync/sync_config.hpp"

#include <fmt/format.h>

#include "formats/base64.hpp"
#include "platform/secret.hpp"
#include "sync/sync_time.hpp"

namespace cv::sync {
namespace {

// The order is a contract with the values array in save_sync_config, which pairs the two by index.
constexpr const char* kKeys[] = {"server_url", "access_token", "refresh_token", "device_id",
                                 "machine_id", "last_sync_at", "sync_enabled"};

// A missing row and a failed read both give nullopt, so the caller keeps the field's default. The
// key becomes part of the SQL text and must therefore be a fixed name without quotes.
std::optional<std::string> read_key(sqlite::Database& db, const char* key) {
  try {
    auto st = db.cached(fmt::format("SELECT value FROM sync_config WHERE key = '{}'", key));
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes an optional plus sign and then digits only; empty text, a lone "+" and a minus sign are
// refused.
std::optional<std::uint16_t> parse_u16(const std::string& s) {
  std::size_t i = 0;
  if (!s.empty() && s[0] == '+') i = 1;
  if (i >= s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
    // Checking after each digit keeps v at 65535 or less before the next multiplication, so the
    // 32-bit sum cannot wrap: "65536" goes from 6553 to 65536 and is refused.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string seal_token(const std::optional<std::string>& token) {
  if (!token || token->empty()) return "";
  return base64::encode(secret::protect(*token));
}

std::optional<std::string> open_token(const std::string& stored) {
  // Empty text reads as a present but empty token, which is why signed_in() tests for emptiness as
  // well.
  if (stored.empty()) return std::string();
  // The older plain form is whatever does not carry the sealed marker; an opaque token of
  // letters and digits may well be valid Base64 too.
  auto raw = base64::decode(stored);
  if (!raw || !raw->starts_with(secret::kMagic)) return stored;
  if (auto opened = secret::unprotect(*raw)) return opened;
  return std::nullopt;
}

SyncConfig load_sync_config(sqlite::Database& db) {
  try {
    // Must run before the reads: read_key swallows errors, so a missing table would look like a
    // set of defaults.
    db.exec_batch(
        "CREATE TABLE IF NOT EXISTS sync_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
        "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT "
        "CURRENT_TIMESTAMP);");
  } catch (const std::exception& e) {
    throw cv::Error(fmt::format("创建 sync_config 表失败: {}", e.what()));
  }
  SyncConfig c;
  if (auto v = read_key(db, "server_url")) c.server_url = *v;
  if (auto v = read_key(db, "access_token")) c.access_token = open_token(*v);
  if (auto v = read_key(db, "refresh_token")) c.refresh_token = open_token(*v);
  if (auto v = read_key(db, "device_id")) c.device_id = parse_id(*v);
  if (auto v = read_key(db, "machine_id")) c.machine_id = parse_u16(*v);
  c.last_sync_at = read_key(db, "last_sync_at");
  // The match is exact: "TRUE" or "1" reads as off.
  if (auto v = read_key(db, "sync_enabled")) c.sync_enabled = *v == "true";
  return c;
}

void save_sync_config(const SyncConfig& c, sqlite::Database& db) {
  // Same order as kKeys; a new setting needs an entry in both and a higher loop bound.
  const std::string values[] = {
      c.server_url,
      seal_token(c.access_token),
      seal_token(c.refresh_token),
      c.device_id ? std::to_string(*c.device_id) : "",
      c.machine_id ? std::to_string(*c.machine_id) : "",
      c.last_sync_at.value_or(""),
      c.sync_enabled ? "true" : "false",
  };
  for (std::size_t i = 0; i < 7; ++i) {
    try {
      // The upsert leaves created_at of an existing row alone and moves only updated_at.
      db.execute(
          "INSERT INTO sync_config (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
          "value = ?2, updated_at = CURRENT_TIMESTAMP",
          kKeys[i], values[i]);
    } catch (const std::exception& e) {
      throw cv::Error(fmt::format("Failed to save config {}: {}", kKeys[i], e.what()));
    }
  }
}

}  // namespace cv::sync
