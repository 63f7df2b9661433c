#pragma once
// The sync client's configuration, kept as key-value rows of `sync_config`.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sqlite.hpp"

namespace cv::sync {

inline constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8080";

struct SyncConfig {
  std::string server_url = kDefaultServerUrl;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> device_id;
  std::optional<std::uint16_t> machine_id;
  std::optional<std::string> last_sync_at;
  bool sync_enabled = false;

  bool signed_in() const { return access_token && !access_token->empty(); }
};

// Creates the table when missing and reads the seven keys; unreadable keys take their defaults.
SyncConfig load_sync_config(sqlite::Database& db);
// Writes all seven keys, stopping at the first failure ("Failed to save config {key}: {error}").
void save_sync_config(const SyncConfig& config, sqlite::Database& db);

// Stored form of a token: Base64 of the protected bytes; empty text for none.
std::string seal_token(const std::optional<std::string>& token);
// Reads a stored token: opens the protected form; a text that is not Base64 is an older plain
// token; Base64 that does not open (another user, a lost key) reads as absent.
std::optional<std::string> open_token(const std::string& stored);

}  // namespace cv::sync
