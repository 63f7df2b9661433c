/*
 * Exercises settings storage at two levels: the store functions run directly on a SQLite database,
 * and the get_settings and update_settings commands run through the command harness on an
 * AppState. Command tests get that state from memory_state and use with_db to plant rows, a
 * trigger or the old one-row table before a command runs. Databases live in memory and are opened
 * afresh by the test or case that needs one, so no rows carry over.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/settings_store.hpp"
#include "support/command_harness.hpp"

namespace {

using cv::sqlite::Database;
namespace st = cv::settings;

// The schema has to be applied before the database is moved into the Db wrapper. It does not
// create the settings table, which is why one test can still create that table in its old layout.
// The data directory is only a text here; it shows up again in the default log path,
// "/data/dir/logs".
std::shared_ptr<cv::AppState> memory_state() {
  auto db = Database::open_memory();
  cv::db::apply_schema(db);
  auto state = std::make_shared<cv::AppState>();
  state->db = std::make_shared<cv::Db>(std::move(db));
  state->data_dir = "/data/dir";
  return state;
}

// The plain auto return type drops references, so what the callback returns reaches the test by
// value.
template <class F>
auto with_db(cv::AppState& s, F&& f) {
  return s.db->with(std::forward<F>(f));
}

// Reads each stored text by three rules. A number must be the whole text, with an optional sign,
// and fit 32 bits: "+30" gives 30, while "7.5" and "2147483648" fall back to the default 30
// instead of being cut or wrapped.
TEST(SettingsStore, ReadEncodings) {
  struct Case {
    const char* stored;  // nullptr = absent
    std::int32_t number;  // read with default 30
    // The default stands in only for an absent value. Of the stored texts, "1" and "true" read as
    // true; others, such as "yes" or "TRUE", read as false although the default is true.
    bool boolean;         // read with default true
    // Stricter than the boolean rule: "1" is false here, and so is an absent value.
    bool true_only;
  } cases[] = {
      {nullptr, 30, true, false},   {"30", 30, false, false},      {"+30", 30, false, false},
      {"-5", -5, false, false},     {" 30", 30, false, false},     {"30 ", 30, false, false},
      {"30.0", 30, false, false},   {"7.5", 30, false, false},     {"3e1", 30, false, false},
      {"", 30, false, false},       {"+", 30, false, false},       {"--5", 30, false, false},
      {"2147483647", 2147483647, false, false},                    {"-2147483648", -2147483647 - 1, false, false},
      {"2147483648", 30, false, false},                            {"99999999999999999999", 30, false, false},
      {"1", 1, true, false},        {"0", 0, false, false},        {"true", 30, true, true},
      {"TRUE", 30, false, false},   {"True", 30, false, false},    {"yes", 30, false, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> v;
    // A std::string must not be built from a null pointer, so an absent case leaves the optional
    // empty.
    if (c.stored) v = c.stored;
    const char* name = c.stored ? c.stored : "(absent)";
    EXPECT_EQ(st::read_i32(v, 30), c.number) << name;
    EXPECT_EQ(st::read_bool(v, true), c.boolean) << name;
    EXPECT_EQ(st::read_true_only(v), c.true_only) << name;
  }
}

// A read without the table gives no value, while a write without it throws. Callers must therefore
// create the table before the first write, but not before a read.
TEST(SettingsStore, GetAndSet) {
  auto db = Database::open_memory();
  EXPECT_FALSE(st::get_setting(db, "display", "theme"));
  try {
    st::set_setting(db, "display", "theme", "dark");
    FAIL();
  } catch (const cv::sqlite::Error& e) {
    EXPECT_STREQ(e.what(), "no such table: settings");
  }
  // Called twice because creating the table must do no harm when it already exists.
  st::ensure_settings_table(db);
  st::ensure_settings_table(db);
  st::set_setting(db, "display", "theme", "dark");
  st::set_setting(db, "display", "theme", "light");
  EXPECT_EQ(st::get_setting(db, "display", "theme"), "light");
  // The second write to the same category and key replaced the first, so one row is left, not two.
  EXPECT_EQ(db.query_row("SELECT COUNT(*) FROM settings", [](auto& s) { return s.get_int64(0); }), 1);
  // The blob holds the single byte of the letter A, yet it must read as no value: only the
  // column's type tells it from text.
  db.execute("INSERT INTO settings VALUES ('x', 'blob', X'41')");
  EXPECT_FALSE(st::get_setting(db, "x", "blob"));
}

const char* kOldLayout =
    "CREATE TABLE settings (id INTEGER PRIMARY KEY, language TEXT, retention_days INTEGER, "
    "auto_cleanup INTEGER, theme TEXT)";

// Flattens the new layout into lines such as "cleanup/retention_days=7". The sort makes the
// comparison independent of the order in which a conversion inserts its rows.
std::vector<std::string> rows(Database& db) {
  std::vector<std::string> out;
  auto s = db.prepare("SELECT category || '/' || key || '=' || value FROM settings ORDER BY category, key");
  while (s.step()) out.push_back(s.get_text(0));
  return out;
}

// Only the row with id 1 is converted, and its theme is dropped even when set. A NULL, or a number
// past 32 bits such as 9999999999, leaves no row, so the default applies later. A settings_new
// table already present must neither stop the conversion nor leak its own row into the result.
TEST(SettingsStore, ConvertsTheOldOneRowLayout) {
  struct Case {
    const char* name;
    const char* setup;
    std::vector<std::string> want;
  } cases[] = {
      {"full row", "INSERT INTO settings VALUES (1, 'en', 7, 1, 'dark')",
       {"cleanup/auto_cleanup=1", "cleanup/retention_days=7", "display/language=en"}},
      {"leftover settings_new",
       "INSERT INTO settings VALUES (1, 'de', 9, 0, NULL);"
       "CREATE TABLE settings_new (category TEXT, key TEXT, value TEXT); INSERT INTO settings_new VALUES ('a','b','c')",
       {"cleanup/auto_cleanup=0", "cleanup/retention_days=9", "display/language=de"}},
      {"no row 1", "INSERT INTO settings VALUES (2, 'en', 7, 1, NULL)", {}},
      {"null and out of range", "INSERT INTO settings VALUES (1, NULL, 9999999999, 1, NULL)",
       {"cleanup/auto_cleanup=1"}},
  };
  for (const auto& c : cases) {
    auto db = Database::open_memory();
    db.exec_batch(kOldLayout);
    db.exec_batch(c.setup);
    st::ensure_settings_table(db);  // an old table counts as existing
    st::migrate_old_settings_table(db);
    EXPECT_EQ(rows(db), c.want) << c.name;
    EXPECT_EQ(db.query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings_new'",
                           [](auto& s) { return s.get_int64(0); }),
              0)
        << c.name;
    // The conversion never carries a theme over, so the value read back below can only come from
    // this write. Losing it would mean that the second migration had rebuilt the table.
    st::set_setting(db, "display", "theme", "dark");  // the new layout takes writes
    st::migrate_old_settings_table(db);                // and is left alone afterwards
    EXPECT_EQ(st::get_setting(db, "display", "theme"), "dark") << c.name;
  }
}

// The reply is compared as text, so the order of the keys counts as well as the values.
TEST(SettingsCommands, NewDatabaseAnswersDefaults) {
  auto state = memory_state();
  auto r = cv::testing::call(*state, "get_settings");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(),
            R"({"language":"auto","theme":"auto","retention_days":30,"auto_cleanup":true,)"
            R"("auto_sync_on_startup":true,"min_reading_duration":5,"progress_save_interval":5,)"
            R"("font_size_small":14,"font_size_medium":16,"font_size_large":20,"minimize_to_tray":true,)"
            R"("sync_enabled":false,"sync_server_url":"http://127.0.0.1:8080","sync_auto_interval":15,)"
            R"("debug_enabled":false,"debug_log_path":"/data/dir/logs","debug_log_level":"debug",)"
            R"("debug_log_max_size":10})");
}

// The same stored "1" turns debug on but leaves sync off, since the two flags follow different
// read rules. An empty log path falls back to the one under the data directory, whereas an empty
// language is kept as it is. "30 " is no number, so the small font size returns to its default of
// 14.
TEST(SettingsCommands, StoredValuesAndTheirReadRules) {
  auto state = memory_state();
  with_db(*state, [](Database& db) {
    st::ensure_settings_table(db);
    // Only the first entry names its type; the braced ones after it take the same tuple of three C
    // strings.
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
  // Plain json sorts its keys, so the round trip below compares values and not key order.
  nlohmann::json record = cv::testing::call(*state, "get_settings").value;
  record["language"] = "";
  record["theme"] = "dark";
  // Neither a negative size nor an unknown log level is refused: the update checks types and
  // missing fields here, not ranges.
  record["font_size_small"] = -3;
  record["sync_enabled"] = true;
  record["debug_log_level"] = "whatever";
  record["extra"] = 1;
  auto u = cv::testing::call(*state, "update_settings", {{"settings", record}});
  ASSERT_TRUE(u.ok) << u.value.dump();
  EXPECT_TRUE(u.value.is_null());
  // An unknown key is accepted but not stored, so it has to go before the comparison.
  record.erase("extra");
  EXPECT_EQ(nlohmann::json(cv::testing::call(*state, "get_settings").value), record);

  // The array form in field order.
  nlohmann::json as_array = nlohmann::json::array();
  // The ordered type matters: array elements are matched to fields by position, and sorted keys
  // would put values under the wrong fields.
  nlohmann::ordered_json current = cv::testing::call(*state, "get_settings").value;
  for (auto& [k, v] : current.items()) as_array.push_back(nlohmann::json::parse(v.dump()));
  auto arr = cv::testing::call(*state, "update_settings", {{"settings", as_array}});
  EXPECT_TRUE(arr.ok) << arr.value.dump() << as_array.dump();

  struct Bad {
    const char* name;
    nlohmann::json args;
    // Null where only the refusal is checked and not its wording.
    const char* error;
  };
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
    if (b.error) {
      EXPECT_EQ(r.value.get<std::string>(), b.error) << b.name;
    }
  }
  EXPECT_EQ(cv::testing::call(*state, "get_settings").value["theme"], "dark");
}

TEST(SettingsCommands, FailedWriteLeavesStoredSetUnchanged) {
  auto state = memory_state();
  // This first read also creates the settings table, without which the trigger below could not be
  // attached.
  nlohmann::json record = cv::testing::call(*state, "get_settings").value;
  record["theme"] = "dark";
  with_db(*state, [](Database& db) {
    // Refuse one of the later writes.
    db.exec_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.category = 'debug' AND NEW.key = 'log_level' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  auto r = cv::testing::call(*state, "update_settings", {{"settings", record}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>(), "refused");
  // The update asked for "dark"; the default still being there shows that one refused write undoes
  // the whole update.
  EXPECT_EQ(cv::testing::call(*state, "get_settings").value["theme"], "auto");
}

// No migration is called here: the first get_settings must convert the table by itself. The old
// theme 'dark' is not carried over, so "auto" comes back.
TEST(SettingsCommands, OldLayoutIsConvertedByTheFirstCommand) {
  auto state = memory_state();
  with_db(*state, [](Database& db) {
    db.exec_batch(kOldLayout);
    db.exec_batch("INSERT INTO settings VALUES (1, 'en', 7, 1, 'dark')");
  });
  auto r = cv::testing::call(*state, "get_settings");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["language"], "en");
  EXPECT_EQ(r.value["retention_days"], 7);
  EXPECT_EQ(r.value["auto_cleanup"], true);
  EXPECT_EQ(r.value["theme"], "auto");
}

}  // namespace
