/*
 * Checks the settings table, which holds text values under a category and a key, and the readers
 * that turn that text into numbers and switches. The readers work on an optional string and need
 * no database. The other tests use databases in memory, and the last one converts an older layout
 * with a single row of fixed columns. There the table is ensured first and migrated second, and
 * repeating the migration must change nothing.
 */
#include "app/settings_store.hpp"

#include <gtest/gtest.h>

#include "support/old_settings_table.hpp"

namespace {

using cv::sqlite::Database;
using cv::testing::kOldSettingsTable;
namespace st = cv::settings;

TEST(SettingsStore, ReadEncodings) {
  // The number falls back to its default for absent, malformed or out-of-range text: 7.5 and
  // 2147483648 both give 30. The switch uses its default only when the value is absent; stored
  // text other than 1 or true reads as false, so yes gives false although the default is true.
  struct Case {
    const char* stored;  // nullptr = absent
    // The lowest value is spelled -2147483647 - 1 in the table because 2147483648 does not fit an
    // int literal.
    std::int32_t number;  // read with default 30
    bool boolean;         // read with default true
    // Has no default and accepts just the exact text true, so 1 fails here although read_bool
    // takes it.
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
    // Stays empty for an absent value, since building a std::string from a null pointer is
    // undefined.
    std::optional<std::string> v;
    if (c.stored) v = c.stored;
    const char* name = c.stored ? c.stored : "(absent)";
    EXPECT_EQ(st::read_i32(v, 30), c.number) << name;
    EXPECT_EQ(st::read_bool(v, true), c.boolean) << name;
    EXPECT_EQ(st::read_true_only(v), c.true_only) << name;
  }
}

TEST(SettingsStore, GetAndSet) {
  auto db = Database::open_memory();
  // Reading before the table exists gives no value, while writing, just below, throws.
  EXPECT_FALSE(st::get_setting(db, "display", "theme"));
  try {
    st::set_setting(db, "display", "theme", "dark");
    FAIL();
  } catch (const cv::sqlite::Error& e) {
    EXPECT_STREQ(e.what(), "no such table: settings");
  }
  st::ensure_settings_table(db);
  // The repeated call shows that ensuring an existing table is harmless.
  st::ensure_settings_table(db);
  st::set_setting(db, "display", "theme", "dark");
  st::set_setting(db, "display", "theme", "light");
  EXPECT_EQ(st::get_setting(db, "display", "theme"), "light");
  // The second write replaced the first, so the category and key still have one row.
  EXPECT_EQ(db.query_row("SELECT COUNT(*) FROM settings", [](auto& s) { return s.get_int64(0); }), 1);
  // X'41' is the byte of the letter A stored as a blob; a value that is not text reads as absent.
  db.execute("INSERT INTO settings VALUES ('x', 'blob', X'41')");
  EXPECT_FALSE(st::get_setting(db, "x", "blob"));
}

// Flattens the table to sorted category/key=value strings, so the insertion order does not matter.
std::vector<std::string> rows(Database& db) {
  std::vector<std::string> out;
  auto s = db.prepare("SELECT category || '/' || key || '=' || value FROM settings ORDER BY category, key");
  while (s.step()) out.push_back(s.get_text(0));
  return out;
}

// Only the row with id 1 is converted, and the old dark value is not carried over. A null language
// or a retention of 9999999999, too large for 32 bits, yields no row, while the other values are
// still kept. A leftover settings_new table is discarded with its content.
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
    db.exec_batch(kOldSettingsTable);
    db.exec_batch(c.setup);
    st::ensure_settings_table(db);  // an old table counts as existing
    st::migrate_old_settings_table(db);
    EXPECT_EQ(rows(db), c.want) << c.name;
    EXPECT_EQ(db.query_row("SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings_new'",
                           [](auto& s) { return s.get_int64(0); }),
              0)
        << c.name;
    st::set_setting(db, "display", "theme", "dark");  // the new layout takes writes
    st::migrate_old_settings_table(db);                // and is left alone afterwards
    EXPECT_EQ(st::get_setting(db, "display", "theme"), "dark") << c.name;
  }
}

}  // namespace
