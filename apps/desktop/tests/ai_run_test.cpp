// AI settings, result cache, run command, key validation and model lists, through the dispatcher.
#include <chrono>

#include <gtest/gtest.h>

#include "ai/cache.hpp"
#include "ai/engine.hpp"
#include "ai/settings.hpp"
#include "app/db.hpp"
#include "formats/base64.hpp"
#include "formats/time_text.hpp"
#include "platform/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/fake_chat_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_shell.hpp"

using J = nlohmann::json;
using cv::testing::call;
using cv::testing::ScopedEnv;

namespace {

const std::string kKey = "sk-0123456789abcdef0123456789abcdef";

// Application state for one test, built on an in-memory database. Member order matters: config
// reads dir, and state holds plain pointers to shell and runtime, so both are declared before it
// and outlive it on destruction.
struct AiState {
  cv::testing::TempDir dir;
  // Points the configuration directory into the temporary one, keeping the user's real settings
  // out of the test.
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  cv::testing::RecordingShell shell;
  cv::rt::Runtime runtime{2, 1};
  cv::AppState state;
  // The schema applied here has no settings table; MalformedSettingsChangeNothing depends on that
  // to detect an early write.
  AiState() {
    auto conn = cv::sqlite::Database::open_memory();
    cv::db::apply_schema(conn);
    state.db = std::make_shared<cv::Db>(std::move(conn));
    state.shell = &shell;
    state.runtime = &runtime;
  }
  // Returns nullopt for an absent row, which keeps it apart from a stored empty text. The table
  // must exist already, or prepare fails. The lambda names its return type because nullopt and the
  // text have different types.
  std::optional<std::string> row(const std::string& key) {
    return state.db->with([&](cv::sqlite::Database& db) -> std::optional<std::string> {
      auto st = db.prepare("SELECT value FROM settings WHERE category = 'ai' AND key = ?1");
      st.bind(1, key);
      if (!st.step()) return std::nullopt;
      return st.get_text(0);
    });
  }
  // Writes a raw value past the update command, so tests can plant texts that the command would
  // not produce.
  void put(const std::string& key, const std::string& value) {
    state.db->with([&](cv::sqlite::Database& db) {
      // Needed because put() may run before the settings code has created the table.
      db.exec_batch("CREATE TABLE IF NOT EXISTS settings (category TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (category, key))");
      // The primary key over category and key makes a second put() replace the earlier value
      // instead of adding a row.
      db.execute("INSERT OR REPLACE INTO settings (category, key, value) VALUES ('ai', ?1, ?2)", key, value);
    });
  }
  // Reads the first column of the first row, so it suits COUNT queries that return one number.
  std::int64_t count(const std::string& sql) {
    return state.db->with([&](cv::sqlite::Database& db) {
      return db.query_row(sql, [](cv::sqlite::Statement& st) { return st.get_int64(0); });
    });
  }
};

// A complete settings object. Reasoning on and a length of 42 differ from the defaults of false
// and 500, so a round trip that lost them could not pass by chance.
J settings_json(bool enabled, const std::string& key) {
  return {{"enabled", enabled},         {"provider", "deepseek"},    {"api_key", key},
          {"model", "deepseek-v4-flash"}, {"enable_reasoning", true}, {"auto_summarize", false},
          {"min_content_length", 42}};
}

// Gives an empty text for a successful call, so an unexpected success shows up as a plain mismatch
// with the expected message.
std::string error_of(const cv::testing::CallResult& r) { return r.ok ? "" : r.error(); }

}  // namespace

TEST(AiModels, ValidateKeyTable) {
  AiState s;
  // The empty-key check comes before the provider check, and the prefix check before the length
  // check. Lengths are counted in bytes: 31 is too short for DeepSeek and 32 is enough; for OpenAI
  // the step lies between 39 and 40.
  struct Row {
    const char* provider;
    std::string key;
    const char* error;  // empty: true
  } rows[] = {
      {"deepseek", "", "API key cannot be empty"},
      {"nobody", "", "API key cannot be empty"},
      {"DeepSeek", kKey, "Unknown provider: DeepSeek"},
      {"deepseek", "sk-" + std::string(28, 'a'), "DeepSeek API key appears too short"},
      {"deepseek", "sk-" + std::string(29, 'a'), ""},
      {"deepseek", "SK-" + std::string(29, 'a'), "DeepSeek API key should start with 'sk-'"},
      {"openai", "ab", "OpenAI API key should start with 'sk-'"},
      {"openai", " sk-" + std::string(40, 'a'), "OpenAI API key should start with 'sk-'"},
      {"openai", "sk-" + std::string(36, 'a'), "OpenAI API key appears too short"},
      {"openai", "sk-" + std::string(37, 'a'), ""},
      // 30 characters, one of them three bytes long: 32 bytes.
      {"deepseek", "sk-" + std::string(26, 'a') + "\xE4\xB8\xAD", ""},
  };
  for (const auto& r : rows) {
    auto reply = call(s.state, "validate_api_key", {{"provider", r.provider}, {"apiKey", r.key}});
    // An empty error text marks the rows that must succeed, and those must also return JSON true,
    // not just ok.
    if (*r.error == 0) {
      EXPECT_TRUE(reply.ok && reply.value == true) << r.key;
    } else {
      EXPECT_EQ(error_of(reply), r.error) << r.key;
    }
  }
}

TEST(AiModels, ListsPerProvider) {
  AiState s;
  auto ds = call(s.state, "get_available_models", {{"provider", "DeepSeek"}});
  ASSERT_TRUE(ds.ok);
  // This pins order and spelling as well as content, since whole dumps are compared. Unlike key
  // validation, the lookup accepts "DeepSeek" in mixed case.
  const std::string want_ds = R"js([{"id":"deepseek-v4-flash","display_name":"deepseek-v4-flash (推荐)","is_recommended":true},{"id":"deepseek-v4-pro","display_name":"deepseek-v4-pro","is_recommended":false}])js";
  EXPECT_EQ(ds.value.dump(), want_ds);
  auto oa = call(s.state, "get_available_models", {{"provider", "OPENAI"}});
  ASSERT_TRUE(oa.ok);
  // The size is asserted first because the lines below index up to element 3.
  ASSERT_EQ(oa.value.size(), 4u);
  EXPECT_EQ(oa.value[0]["id"], "gpt-4o-mini");
  EXPECT_EQ(oa.value[0]["is_recommended"], true);
  EXPECT_EQ(oa.value[3]["id"], "gpt-3.5-turbo");
  EXPECT_EQ(call(s.state, "get_available_models", {{"provider", "\xE2\x84\xAA"}}).ok, false);
  // Seven ASCII letters plus one three-byte character still match deepseek, so lowercasing is not
  // limited to ASCII.
  EXPECT_TRUE(call(s.state, "get_available_models", {{"provider", "DEEPSEE\xE2\x84\xAA"}}).ok);
  // The name is not trimmed, and the message repeats it as given, hence the two spaces.
  EXPECT_EQ(error_of(call(s.state, "get_available_models", {{"provider", " openai"}})), "Unknown AI provider:  openai");
  EXPECT_EQ(error_of(call(s.state, "get_available_models", {{"provider", ""}})), "Unknown AI provider: ");
}

TEST(AiSettings, DefaultsAndStoredTexts) {
  AiState s;
  auto r = call(s.state, "get_ai_settings");
  ASSERT_TRUE(r.ok) << r.value;
  const std::string want = R"({"enabled":false,"provider":"deepseek","api_key":"","model":"deepseek-v4-flash","enable_reasoning":false,"auto_summarize":false,"min_content_length":500})";
  EXPECT_EQ(r.value.dump(), want);
  // Reading settings creates the table but stores nothing, so the defaults come from code and not
  // from rows.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM settings"), 0);

  struct Row {
    const char* text;
    bool flag;
    std::uint32_t length;
  } rows[] = {{"1", true, 1},      {"true", true, 500},      {"True", false, 500}, {" true", false, 500},
              {"+42", false, 42},  {"0", false, 0},          {"4294967295", false, 4294967295u},
              {"4294967296", false, 500}, {"-1", false, 500}, {" 7", false, 500}, {"1.0", false, 500},
              {"", false, 500},    {"+", false, 500}};
  // One text serves as both flag and length. "+42" gives false and 42, "true" gives true and the
  // default 500, and "4294967295" is the largest length that fits.
  for (const auto& row : rows) {
    s.put("enabled", row.text);
    s.put("min_content_length", row.text);
    auto got = cv::ai::load_ai_settings(s.state.db);
    EXPECT_EQ(got.enabled, row.flag) << row.text;
    EXPECT_EQ(got.min_content_length, row.length) << row.text;
  }
  // Empty text falls back for numbers, but for the provider it is a valid stored value and is
  // returned as it is.
  s.put("provider", "");
  EXPECT_EQ(cv::ai::load_ai_settings(s.state.db).provider, "");
}

TEST(AiSettings, KeyIsStoredProtectedAndReadBack) {
  AiState s;
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", settings_json(true, kKey)}}).ok);
  auto stored = s.row("api_key");
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, kKey);
  // The stored form must not show even the key's prefix.
  EXPECT_EQ(stored->find("sk-"), std::string::npos);
  EXPECT_EQ(s.row("enabled"), "true");
  EXPECT_EQ(s.row("min_content_length"), "42");
  auto r = call(s.state, "get_ai_settings");
  ASSERT_TRUE(r.ok);
  // The dump is parsed again so that the comparison ignores field order.
  EXPECT_EQ(J::parse(r.value.dump()), settings_json(true, kKey));

  // The empty key is stored as the empty text and read without the protection.
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", settings_json(false, "")}}).ok);
  EXPECT_EQ(s.row("api_key"), "");
  EXPECT_EQ(cv::ai::load_ai_settings(s.state.db).api_key, "");
}

TEST(AiSettings, StoredKeyForms) {
  AiState s;
  // The rows are built from the marker itself, so they stay valid if its text changes, as long as
  // it is longer than the 17 bytes cut out below.
  const std::string marker(cv::ai::kLegacyKeyMarker);
  struct Row {
    std::string stored;
    std::string key;    // when error is empty
    std::string error;  // prefix
  } rows[] = {
      {"not base64!", "", "Failed to decode API key: "},
      {"QQ", "", "Failed to decode API key: "},                 // no padding
      {"QR==", "", "Failed to decode API key: "},               // spare bits set
      {cv::base64::encode(marker), "", ""},                     // the marker alone: empty key
      {cv::base64::encode(marker + "sk-old"), "sk-old", ""},    // older form
      {cv::base64::encode(marker.substr(0, 17)), "", "Invalid encrypted API key format"},
      {cv::base64::encode("x" + marker), "", "Invalid encrypted API key - salt mismatch"},
      {cv::base64::encode(marker + "\xff"), "", "Failed to convert decrypted key to string: "},
  };
  for (const auto& row : rows) {
    // The same row is overwritten each time, so every form is read alone. The key is decoded by
    // get_ai_settings, which is why a bad one makes the whole command fail.
    s.put("api_key", row.stored);
    auto r = call(s.state, "get_ai_settings");
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok) << row.stored << " " << r.value;
      EXPECT_EQ(r.value["api_key"], row.key);
    } else {
      EXPECT_EQ(error_of(r).rfind(row.error, 0), 0u) << row.stored << " -> " << error_of(r);
    }
  }
  // Saving again clears a broken key.
  s.put("api_key", "not base64!");
  // The save succeeds although the current key cannot be decoded, so a user can always recover by
  // entering a new one.
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", settings_json(true, kKey)}}).ok);
  EXPECT_EQ(cv::ai::load_ai_settings(s.state.db).api_key, kKey);
}

TEST(AiSettings, MalformedSettingsChangeNothing) {
  AiState s;
  J missing = settings_json(true, kKey);
  missing.erase("min_content_length");
  J text_flag = settings_json(true, kKey);
  text_flag["enabled"] = "true";
  J negative = settings_json(true, kKey);
  negative["min_content_length"] = -1;
  // Each object has one fault: a missing field, text in place of a boolean, or a negative number
  // for an unsigned field.
  for (const J& bad : {missing, text_flag, negative}) {
    auto r = call(s.state, "update_ai_settings", {{"settings", bad}});
    EXPECT_EQ(error_of(r).rfind("invalid args `settings` for command `update_ai_settings`", 0), 0u) << error_of(r);
  }
  // Had any call got as far as storing, the settings table would exist by now.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings'"), 0);
}

TEST(AiCache, AgeRuleAndKeys) {
  AiState s;
  // The second member is the maximum age in seconds, one day here; the stamps below are placed
  // around it.
  cv::ai::AICache cache{s.state.db, 86400};
  cv::ai::AIResult r;
  r.summary = "x";
  r.tokens_used = 9;
  // Backdates a row directly, so expiry is tested without waiting.
  auto stamp = [&](const std::string& key, const std::string& created) {
    s.state.db->with([&](cv::sqlite::Database& db) {
      db.execute("UPDATE ai_cache SET created_at = ?2 WHERE cache_key = ?1", key, created);
    });
  };
  // Gives the time that many seconds before now; a negative argument yields a time in the future.
  auto ago = [](long seconds) {
    return cv::timetext::to_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds), 0);
  };

  EXPECT_FALSE(cv::ai::get_cached_result(cache, "summarize:m:h"));
  cv::ai::cache_result(cache, "summarize:m:h", r);
  auto hit = cv::ai::get_cached_result(cache, "summarize:m:h");
  ASSERT_TRUE(hit);
  // The flag is set on reading: r was stored without setting it, and the token count comes back as
  // stored.
  EXPECT_TRUE(hit->cached);
  EXPECT_EQ(hit->tokens_used, 9u);
  // The cache writes its own times with an explicit +00:00 offset, the form its reader can parse.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache WHERE created_at LIKE '%+00:00'"), 1);

  stamp("summarize:m:h", ago(86399));
  EXPECT_TRUE(cv::ai::get_cached_result(cache, "summarize:m:h"));
  // The limit is exclusive: an age of 86399 seconds is a hit, 86400 is a miss.
  stamp("summarize:m:h", ago(86400));
  EXPECT_FALSE(cv::ai::get_cached_result(cache, "summarize:m:h"));
  // An expired row is only ignored; the lookup does not delete it.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache"), 1);
  // A row dated one hour ahead counts as fresh, so a clock set back does not empty the cache.
  stamp("summarize:m:h", ago(-3600));
  EXPECT_TRUE(cv::ai::get_cached_result(cache, "summarize:m:h"));

  // A model id with ":" shifts into the hash column, and the whole key still finds the row.
  cv::ai::cache_result(cache, "summarize:org:model:abc", r);
  // The key is split at its first two colons only: task "summarize", model "org", and the rest,
  // "model:abc", as the hash.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache WHERE model = 'org' AND content_hash = 'model:abc' AND task = 'summarize'"), 1);
  EXPECT_TRUE(cv::ai::get_cached_result(cache, "summarize:org:model:abc"));
  try {
    // Two parts are too few to fill the three columns, so storing throws and names the key.
    cv::ai::cache_result(cache, "summarize:m", r);
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid cache key format. Expected 'task:model:hash', got: summarize:m");
  }

  // The database's own default time never parses: the key stays blocked.
  stamp("summarize:m:h", "2026-01-01 10:00:00");
  // The second round shows that the failed read neither removes nor repairs the row.
  for (int i = 0; i < 2; ++i)
    EXPECT_THROW(
        {
          try {
            // EXPECT_THROW sees only the type, so the message is checked in here and the exception
            // is thrown on.
            cv::ai::get_cached_result(cache, "summarize:m:h");
          } catch (const cv::Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to parse timestamp: ", 0), 0u);
            throw;
          }
        },
        cv::Error);

  // A damaged row fails while live, and is a plain miss once expired.
  s.state.db->with([&](cv::sqlite::Database& db) {
    // The time is made valid and recent again, so the read gets past the age check and fails on
    // the JSON, which has only a summary.
    db.execute("UPDATE ai_cache SET result_json = '{\"summary\":\"x\"}', created_at = ?1 WHERE cache_key = 'summarize:m:h'", ago(10));
  });
  try {
    cv::ai::get_cached_result(cache, "summarize:m:h");
    ADD_FAILURE();
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to deserialize cached result: missing field `key_points`");
  }
  // At 90000 seconds the same broken JSON is no longer reached, so age is checked before the
  // result is parsed.
  stamp("summarize:m:h", ago(90000));
  EXPECT_FALSE(cv::ai::get_cached_result(cache, "summarize:m:h"));
}

TEST(AiRun, MissThenHitAgainstTheService) {
  AiState s;
  cv::testing::FakeChatServer srv;
  // Set after the server starts, because its address is known only then. It sends the run
  // command's requests to the fake service.
  ScopedEnv base("CORVELLA_AI_BASE_URL", srv.base());
  const J params = {{"task", "summarize"},
                    {"content", "Some article text."},
                    {"metadata", {{"title", "t"}}},
                    {"options", {{"model", "deepseek-v4-pro"}, {"temperature", 0.7}, {"max_tokens", 1000}}}};

  // A fresh database has AI disabled and no key, and the disabled message wins. The next step
  // enables AI with an empty key to reach the second check.
  EXPECT_EQ(error_of(call(s.state, "run_ai", {{"params", params}})),
            "AI features are disabled. Please enable AI in settings.");
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", settings_json(true, "")}}).ok);
  EXPECT_EQ(error_of(call(s.state, "run_ai", {{"params", params}})),
            "AI API key is not configured. Please add your API key in settings.");
  // Both refusals happen before anything is sent.
  EXPECT_TRUE(srv.requests().empty());

  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", settings_json(true, kKey)}}).ok);
  // Just one answer is queued for the two summarize runs, so the second has to be served from the
  // cache.
  srv.push({200, cv::testing::chat_reply(R"({"summary":"短","keyPoints":["a"]})", 12)});
  auto first = call(s.state, "run_ai", {{"params", params}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["summary"], "短");
  EXPECT_EQ(first.value["cached"], false);
  EXPECT_EQ(first.value["tokens_used"], 12);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].authorization, "Bearer " + kKey);
  // The options' model overrides the settings' model in the request, though not in the cache key
  // checked next.
  EXPECT_NE(srv.requests()[0].body.find(R"("model":"deepseek-v4-pro")"), std::string::npos);

  // The key uses the settings' model, so another options model shares the row.
  const std::string key = "summarize:deepseek-v4-flash:" + cv::ai::content_hash("Some article text.");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache WHERE cache_key = '" + key + "'"), 1);
  J other = params;
  other["options"] = {{"model", "another"}};
  auto second = call(s.state, "run_ai", {{"params", other}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["cached"], true);
  // A hit repeats the token count of the original request, so 12 does not mean that new tokens
  // were spent.
  EXPECT_EQ(second.value["tokens_used"], 12);
  // Still one request: the second run never went to the service, although its options named
  // another model.
  EXPECT_EQ(srv.requests().size(), 1u);

  // Without options the provider is asked for the settings' model.
  srv.push({401, "{}"});
  J no_options = {{"task", "q_a"}, {"content", "x"}};
  EXPECT_EQ(error_of(call(s.state, "run_ai", {{"params", no_options}})),
            "Invalid DeepSeek API key. Please check your API key in settings.");
  EXPECT_NE(srv.requests().back().body.find(R"("model":"deepseek-v4-flash")"), std::string::npos);

  // This spelling is not an accepted task name, so the call fails while its arguments are decoded,
  // before settings or cache matter.
  auto bad = call(s.state, "run_ai", {{"params", {{"task", "keypoints"}, {"content", "x"}}}});
  EXPECT_EQ(error_of(bad).rfind("invalid args `params` for command `run_ai`", 0), 0u) << error_of(bad);
}

TEST(AiRun, ContentHash) {
  // The hash stays at 16 characters for empty and for very long content, which keeps cache keys
  // short whatever the article's size.
  EXPECT_EQ(cv::ai::content_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(cv::ai::content_hash(std::string(10000, 'z')).size(), 16u);
}
