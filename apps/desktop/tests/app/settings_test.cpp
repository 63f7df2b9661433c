/*
 * These tests run the settings commands by name against an in-memory SQLite database and compare
 * the JSON answers and stored rows. Each command test starts from a fresh state built by
 * memory_state, reaches the same database directly through with_db when it needs odd rows, an old
 * table or a trigger, and then goes through the command harness. Updates are checked by reading
 * the settings back, since a successful update answers null. The last test skips the commands and
 * reads the log configuration straight from a bare database.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/settings_store.hpp"
#include "support/command_harness.hpp"
#include "support/old_settings_table.hpp"

namespace {

using cv::sqlite::Database;
using cv::testing::kOldSettingsTable;
namespace st = cv::settings;

// The schema goes in before the database is moved into the shared wrapper, because afterwards it
// can only be reached through with(). The data_dir matters to callers: the default log path is
// built from it, which is why they expect /data/dir/logs.
std::shared_ptr<cv::AppState> memory_state() {
  auto db = Database::open_memory();
  cv::db::apply_schema(db);
  auto state = std::make_shared<cv::AppState>();
  state->db = std::make_shared<cv::Db>(std::move(db));
  state->data_dir = "/data/dir";
  return state;
}

template <class F>
auto with_db(cv::AppState& s, F&& f) {
  return s.db->with(std::forward<F>(f));
}

TEST(SettingsCommands, NewDatabaseAnswersDefaults) {
  auto state = memory_state();
  auto r = cv::testing::call(*state, "get_settings");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Comparing the dumped text, not a parsed value, also pins the order of the fields and the
  // difference between numbers, booleans and strings.
  EXPECT_EQ(r.value.dump(),
            R"({"language":"auto","theme":"auto","retention_days":30,"auto_cleanup":true,)"
            R"("auto_sync_on_startup":true,"min_reading_duration":5,"progress_save_interval":5,)"
            R"("font_size_small":14,"font_size_medium":16,"font_size_large":20,"minimize_to_tray":true,)"
            R"("sync_enabled":false,"sync_server_url":"http://127.0.0.1:8080","sync_auto_interval":15,)"
            R"("debug_enabled":false,"debug_log_path":"/data/dir/logs","debug_log_level":"debug",)"
            R"("debug_log_max_size":10})");
}

TEST(SettingsCommands, StoredValuesAndTheirReadRules) {
  auto state = memory_state();
  with_db(*state, [](Database& db) {
    st::ensure_settings_table(db);
    // Each row probes one reading rule. The text "1" turns debug on but leaves sync off, so the
    // two flags are read differently. An empty log path falls back to the default, while an empty
    // language is kept as it is. "+7" parses as 7, but "30 " with its trailing blank does not
    // parse and gives the default 14.
    for (auto [c, k, v] : {std::tuple{"sync", "enabled", "1"}, {"debug", "enabled", "1"}, {"debug", "log_path", ""},
                           {"display", "language", ""}, {"cleanup", "retention_days", "+7"},
                           {"display", "font_size_small", "30 "}})
      st::set_setting(db, c, k, v);
  });
  auto r = cv::testing::call(*state, "get_settings");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["sync_enabled"], false);
  EXPECT_EQ(r.value["debug_enabled"], true);
  EXPECT_EQ(r.value["debug_log_path"], "/data/dir/logs");
  EXPECT_EQ(r.value["language"], "");
  EXPECT_EQ(r.value["retention_days"], 7);
  EXPECT_EQ(r.value["font_size_small"], 14);
}

TEST(SettingsCommands, UpdateRoundTripsAndRefusesBadRecords) {
  auto state = memory_state();
  // Held as plain nlohmann::json, which sorts its keys, so the later equality check compares
  // contents and not field order.
  nlohmann::json record = cv::testing::call(*state, "get_settings").value;
  record["language"] = "";
  record["theme"] = "dark";
  // A negative size, an empty language and an unknown log level are all stored as given: the
  // update checks types and presence, not sensible ranges. The unknown key "extra" is accepted but
  // dropped, so it is erased before the comparison.
  record["font_size_small"] = -3;
  record["sync_enabled"] = true;
  record["debug_log_level"] = "whatever";
  record["extra"] = 1;
  auto u = cv::testing::call(*state, "update_settings", {{"settings", record}});
  ASSERT_TRUE(u.ok) << u.value.dump();
  EXPECT_TRUE(u.value.is_null());
  record.erase("extra");
  EXPECT_EQ(nlohmann::json(cv::testing::call(*state, "get_settings").value), record);

  // The array form in field order.
  nlohmann::json as_array = nlohmann::json::array();
  // The ordered type is needed here because the array form carries no names: each value is matched
  // by position, and sorted keys would put values in the wrong fields.
  nlohmann::ordered_json current = cv::testing::call(*state, "get_settings").value;
  for (auto& [k, v] : current.items()) as_array.push_back(nlohmann::json::parse(v.dump()));
  auto arr = cv::testing::call(*state, "update_settings", {{"settings", as_array}});
  EXPECT_TRUE(arr.ok) << arr.value.dump() << as_array.dump();

  struct Bad {
    const char* name;
    nlohmann::json args;
    const char* error;
  };
  // Each bad record is a copy of the valid one with a single change, so a refusal can only come
  // from that change.
  auto missing = record;
  missing.erase("theme");
  auto fraction = record;
  fraction["font_size_small"] = 14.5;
  auto quoted = record;
  quoted["font_size_small"] = "14";
  Bad bad[] = {
      {"missing key", {{"settings", missing}},
       "invalid args `settings` for command `update_settings`: missing field `theme`"},
      {"fraction", {{"settings", fraction}}, nullptr},
      {"string number", {{"settings", quoted}}, nullptr},
      {"short array", {{"settings", nlohmann::json::array({"auto"})}},
       "invalid args `settings` for command `update_settings`: invalid length 1, expected struct AppSettings with 18 "
       "elements"},
      {"no settings", nlohmann::json::object(), nullptr},
  };
  for (const auto& b : bad) {
    auto r = cv::testing::call(*state, "update_settings", b.args);
    EXPECT_FALSE(r.ok) << b.name;
    // A null error means that only the refusal is checked and the wording is left open.
    if (b.error) {
      EXPECT_EQ(r.value.get<std::string>(), b.error) << b.name;
    }
  }
  // Still "dark" after five refused updates, so none of them reset the stored theme.
  EXPECT_EQ(cv::testing::call(*state, "get_settings").value["theme"], "dark");
}

TEST(SettingsCommands, FailedWriteLeavesStoredSetUnchanged) {
  auto state = memory_state();
  nlohmann::json record = cv::testing::call(*state, "get_settings").value;
  record["theme"] = "dark";
  // The trigger aborts just the insert of debug/log_level. If the writes were not undone together,
  // a theme written before it would survive as "dark"; reading "auto" back shows that nothing was
  // kept.
  with_db(*state, [](Database& db) {
    // Refuse one of the later writes.
    db.exec_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.category = 'debug' AND NEW.key = 'log_level' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  auto r = cv::testing::call(*state, "update_settings", {{"settings", record}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>(), "refused");
  EXPECT_EQ(cv::testing::call(*state, "get_settings").value["theme"], "auto");
}

TEST(SettingsCommands, OldLayoutIsConvertedByTheFirstCommand) {
  auto state = memory_state();
  with_db(*state, [](Database& db) {
    db.exec_batch(kOldSettingsTable);
    // The old table holds one row with a column per setting. Language, retention and cleanup are
    // carried over, but the 'dark' in the last column is not: the theme reads as "auto".
    db.exec_batch("INSERT INTO settings VALUES (1, 'en', 7, 1, 'dark')");
  });
  auto r = cv::testing::call(*state, "get_settings");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["language"], "en");
  EXPECT_EQ(r.value["retention_days"], 7);
  EXPECT_EQ(r.value["auto_cleanup"], true);
  EXPECT_EQ(r.value["theme"], "auto");
}

TEST(LogConfig, ReadsDebugSettingsWithDefaults) {
  auto db = cv::sqlite::Database::open_memory();
  auto c = cv::read_log_config(db, "/data");  // no settings table yet
  EXPECT_EQ(c.log_dir, std::filesystem::path("/data/logs"));
  EXPECT_FALSE(c.file_logging);
  EXPECT_EQ(c.level, cv::log::Level::Debug);
  // The table is made by hand with just the three columns that are read, so this test does not
  // depend on the settings store or its conversion.
  db.exec_batch("CREATE TABLE settings (category TEXT, key TEXT, value TEXT)");
  db.exec_batch("INSERT INTO settings VALUES ('debug','enabled','TRUE'),('debug','log_path','mylogs'),"
                "('debug','log_level','verbose')");
  // A relative log path is placed under the data directory, giving /data/mylogs. An unknown level
  // such as 'verbose' becomes Info, whereas a missing level gave Debug above.
  c = cv::read_log_config(db, "/data");
  EXPECT_FALSE(c.file_logging);  // only "1" and "true" turn it on
  EXPECT_EQ(c.log_dir, std::filesystem::path("/data/mylogs"));
  EXPECT_EQ(c.level, cv::log::Level::Info);
  db.exec_batch("UPDATE settings SET value = 'true' WHERE key = 'enabled'");
  // An empty path counts as unset and brings back the default logs folder.
  db.exec_batch("UPDATE settings SET value = '' WHERE key = 'log_path'");
  c = cv::read_log_config(db, "/data");
  EXPECT_TRUE(c.file_logging);
  EXPECT_EQ(c.log_dir, std::filesystem::path("/data/logs"));
}

}  // namespace
