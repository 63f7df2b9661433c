/*
 * Defines the data that passes through one synchronisation and the functions that move it. Local
 * rows become a SyncChanges, which write_sync_request turns into the request text; the answer is
 * read into a SyncResponse, which apply_server_changes writes to the database. Operations and
 * entity types are kept as the words used in the JSON. Neither direction shares state beyond the
 * database handle passed in.
 */
#pragma once
// The full two-way synchronisation: local change collection, the request and answer formats.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sqlite.hpp"
#include "sync/sync_time.hpp"

namespace cv::sync {

// Shared by both directions. The member order matters, because sync.cpp fills this struct by
// position when reading a row and when reading JSON.
struct FeedChangeData {
  std::optional<std::string> title, custom_title, category;
  std::optional<bool> is_pinned;
  std::optional<std::string> notes;
};

struct LocalFeedChange {
  std::string url;
  std::string operation;
  // The numbers in these structs have no default value, so code that creates one must assign them
  // before reading them.
  std::int64_t local_id;
  FeedChangeData data;
  UtcTime updated_at;
};
struct LocalArticleChange {
  std::string url, feed_url, operation;
  std::int64_t local_id;
  // Optional here but plain bool in ServerArticleChange: an outgoing flag may be sent as null,
  // while an incoming one has to be present.
  std::optional<bool> is_read, is_favorite;
  UtcTime updated_at;
};
struct LocalHighlightChange {
  std::string operation;
  std::int64_t local_id;
  std::optional<std::int64_t> global_id;
  std::string article_url, text;
  std::optional<std::string> prefix, suffix, color, context;
  UtcTime created_at;
  // Empty when the highlight's row has no update time; it is then sent as null.
  std::optional<UtcTime> updated_at;
};
struct LocalReadingSessionChange {
  std::string operation;
  std::int64_t local_id;
  std::string article_url, session_id;
  UtcTime started_at, ended_at;
  std::int32_t duration_seconds;
};
struct SyncChanges {
  std::vector<LocalFeedChange> feeds;
  std::vector<LocalArticleChange> articles;
  std::vector<LocalHighlightChange> highlights;
  std::vector<LocalReadingSessionChange> reading_sessions;
};

// Rows changed since `since` (all four lists empty, and no statement run, without it).
SyncChanges collect_local_changes(sqlite::Database& db, std::optional<UtcTime> since);
std::string write_sync_request(const std::string& device_id, std::optional<UtcTime> last_sync_at,
                               const SyncChanges& changes);

struct ServerFeedChange {
  // Used directly as the id of the local row when the change is applied.
  std::int64_t global_id;
  std::string operation, url;
  FeedChangeData data;
  UtcTime updated_at;
};
struct ServerArticleChange {
  std::int64_t global_id, article_id;
  std::string operation, url;
  bool is_read, is_favorite;
  std::optional<UtcTime> read_at, favorited_at;
  UtcTime updated_at;
};
struct ServerHighlightChange {
  std::int64_t global_id;
  std::string operation;
  std::int64_t article_id;
  std::string text;
  std::optional<std::string> prefix, suffix, color, context;
  UtcTime created_at, updated_at;
};
struct ServerReadingSessionChange {
  std::int64_t global_id;
  std::string operation;
  std::int64_t article_id;
  std::string session_id;
  UtcTime started_at, ended_at;
  std::int32_t duration_seconds;
  UtcTime created_at;
};
// Describes a conflict the server has already settled. The values are text whatever the field's
// type, and they are used for logging.
struct SyncConflict {
  std::string conflict_type;
  std::int64_t local_item_id;
  std::optional<std::int64_t> server_item_id;
  std::string field, local_value, server_value, resolved_value, resolution_strategy;
};
struct SyncResponse {
  std::string sync_id;
  UtcTime sync_at;
  std::vector<ServerFeedChange> feeds;
  std::vector<ServerArticleChange> articles;
  std::vector<ServerHighlightChange> highlights;
  std::vector<ServerReadingSessionChange> reading_sessions;
  std::vector<SyncConflict> conflicts;
};

SyncResponse read_sync_response(const nlohmann::json& v);
// "Feed", "Article", "Highlight", "ReadingSession".
std::string entity_display_name(const std::string& wire_name);
// Gives no time for absent, empty or unreadable text, and callers treat all three as no earlier
// sync.
std::optional<UtcTime> parse_last_sync_at(const std::optional<std::string>& text);

// Applies the server's changes; returns how many statements ran. Throws the failing statement's
// error text.
std::size_t apply_server_changes(sqlite::Database& db, const SyncResponse& r);

}  // namespace cv::sync
