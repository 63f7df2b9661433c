/*
 * Reads and writes AI results as JSON text in the ai_cache table, with the work done inside the
 * callback passed to the database handle. A lookup judges a row by its created_at stamp before it
 * decodes the JSON, so an expired row is a plain miss even if its JSON can no longer be read. A
 * store splits the key into the task, model and hash columns and writes the stamp that later
 * lookups measure the age from. Database and JSON errors leave as Error with a text that names the
 * step.
 */
#include "ai/cache.hpp"

#include <chrono>

#include <fmt/format.h>

#include "formats/error.hpp"
#include "formats/time_text.hpp"
#include "logging/logging.hpp"

namespace cv::ai {
namespace {
constexpr const char* kTarget = "corvella::ai::cache";
}

std::optional<AIResult> get_cached_result(const AICache& cache, std::string_view key) {
  return cache.db->with([&](sqlite::Database& db) -> std::optional<AIResult> {
    std::string result_json;
    std::string created_at;
    try {
      auto st = db.cached("SELECT result_json, created_at FROM ai_cache WHERE cache_key = ?1");
      st.bind(1, key);
      if (!st.step()) {
        LOG_DEBUG(kTarget, "Cache miss for key: {}", key);
        return std::nullopt;
      }
      result_json = st.get_text(0);
      created_at = st.get_text(1);
    } catch (const sqlite::Error& e) {
      throw Error(fmt::format("Database query error: {}", e.what()));
    }

    auto when = timetext::parse_rfc3339(created_at);
    if (!when) throw Error(fmt::format("Failed to parse timestamp: input is not an RFC 3339 date and time with an offset: {}", created_at));
    std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now() - when->time)
                           .count();
    // An age equal to the limit is already expired: with 86400, a row of 86399 seconds is served
    // and one of 86400 is not. A stamp in the future gives a negative age and counts as live.
    if (age >= cache.ttl_seconds) {
      LOG_DEBUG(kTarget, "Cache entry expired (age: {}s, ttl: {}s)", age, cache.ttl_seconds);
      return std::nullopt;
    }

    AIResult r;
    try {
      r = read_ai_result(result_json);
    } catch (const json::DecodeError& e) {
      throw Error(fmt::format("Failed to deserialize cached result: {}", e.what()));
    }
    // Set after decoding, so it overrides whatever the stored JSON says.
    r.cached = true;
    LOG_INFO(kTarget, "Cache hit for key: {}", key);
    return r;
  });
}

void cache_result(const AICache& cache, std::string_view key, const AIResult& result) {
  cache.db->with([&](sqlite::Database& db) {
    std::string text;
    try {
      text = to_text(result);
    } catch (const std::exception& e) {
      throw Error(fmt::format("Failed to serialize result: {}", e.what()));
    }
    // task:model:hash — the hash part keeps every further ":" (a model id may hold one).
    auto first = key.find(':');
    // A missing first colon carries npos over, so the one check below refuses keys with no colon
    // and keys with just one.
    auto second = first == std::string_view::npos ? first : key.find(':', first + 1);
    if (second == std::string_view::npos)
      throw Error(fmt::format("Invalid cache key format. Expected 'task:model:hash', got: {}", key));
    // The key "summarize:m:x:9" gives task "summarize", model "m" and hash "x:9".
    std::string_view task = key.substr(0, first);
    std::string_view model = key.substr(first + 1, second - first - 1);
    std::string_view hash = key.substr(second + 1);
    std::string now = timetext::to_rfc3339(std::chrono::system_clock::now(), 0);
    try {
      db.cached(
            "INSERT OR REPLACE INTO ai_cache (cache_key, task, content_hash, model, result_json, tokens_used, created_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
          .bind_all(key, task, hash, model, text, static_cast<std::int64_t>(result.tokens_used), now)
          .exec();
    } catch (const sqlite::Error& e) {
      throw Error(fmt::format("Failed to insert cache entry: {}", e.what()));
    }
    LOG_INFO(kTarget, "Cached result for key: {}", key);
  });
}

}  // namespace cv::ai
