#pragma once
// An application state for the AI commands: an in-memory database with the schema, a recording
// shell, a small runtime, and the secret key kept in a temp config folder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/db.hpp"
#include "platform/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_shell.hpp"

namespace cv::testing {

inline const std::string kAiKey = "sk-0123456789abcdef0123456789abcdef";

struct AiState {
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  RecordingShell shell;
  cv::rt::Runtime runtime{2, 1};
  cv::AppState state;
  AiState() {
    auto conn = cv::sqlite::Database::open_memory();
    cv::db::apply_schema(conn);
    state.db = std::make_shared<cv::Db>(std::move(conn));
    state.shell = &shell;
    state.runtime = &runtime;
  }
  std::optional<std::string> row(const std::string& key) {
    return state.db->with([&](cv::sqlite::Database& db) -> std::optional<std::string> {
      auto st = db.prepare("SELECT value FROM settings WHERE category = 'ai' AND key = ?1");
      st.bind(1, key);
      if (!st.step()) return std::nullopt;
      return st.get_text(0);
    });
  }
  void put(const std::string& key, const std::string& value) {
    state.db->with([&](cv::sqlite::Database& db) {
      db.exec_batch("CREATE TABLE IF NOT EXISTS settings (category TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (category, key))");
      db.execute("INSERT OR REPLACE INTO settings (category, key, value) VALUES ('ai', ?1, ?2)", key, value);
    });
  }
  std::int64_t count(const std::string& sql) {
    return state.db->with([&](cv::sqlite::Database& db) {
      return db.query_row(sql, [](cv::sqlite::Statement& st) { return st.get_int64(0); });
    });
  }
};

// The settings record of update_ai_settings, enabled or not, with `key`.
inline nlohmann::json ai_settings_json(bool enabled, const std::string& key) {
  return {{"enabled", enabled},         {"provider", "deepseek"},    {"api_key", key},
          {"model", "deepseek-v4-flash"}, {"enable_reasoning", true}, {"auto_summarize", false},
          {"min_content_length", 42}};
}

}  // namespace cv::testing
