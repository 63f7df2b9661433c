/*
 * Fixes how the sync_config table of key and value text turns into a SyncConfig and back. Rows are
 * written with raw SQL, read through load_sync_config and compared, so the tests cover text that
 * save_sync_config itself might not write. The steps share one database and build on each other:
 * the token row left by the first save is the one that later steps overwrite.
 */
#include "sync/sync_config.hpp"

#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "support/sync_state.hpp"

using namespace cv::sync;
using cv::testing::row;

TEST(SyncConfigStore, ReadsRowsStrictlyAndProtectsTokens) {
  auto s = cv::testing::make_state();
  struct Case {
    const char* device;
    const char* machine;
    std::optional<std::int64_t> device_id;
    std::optional<std::uint16_t> machine_id;
  } cases[] = {
      {"42", "65535", 42, 65535},   {"+42", "+7", 42, 7},      {"-7", "65536", -7, std::nullopt},
      {"", "-0", std::nullopt, std::nullopt}, {" 42", "0", std::nullopt, 0},
      {"9223372036854775808", "x", std::nullopt, std::nullopt},
  };
  // Each id is judged alone: "65536" is one above the 16-bit limit and reads as no machine id,
  // while the "-7" beside it still reads as a device id. A leading plus is accepted, a leading
  // space is not, and "-0" is refused for the unsigned field.
  for (const auto& c : cases) {
    auto cfg = s->db->with([&](cv::sqlite::Database& db) {
      db.execute("INSERT OR REPLACE INTO sync_config (key, value) VALUES ('device_id', ?1), ('machine_id', ?2)",
                 c.device, c.machine);
      return load_sync_config(db);
    });
    EXPECT_EQ(cfg.device_id, c.device_id) << c.device;
    EXPECT_EQ(cfg.machine_id, c.machine_id) << c.machine;
  }

  // An older plain token is read as it stands and stored protected by the next save.
  auto cfg = s->db->with([](cv::sqlite::Database& db) {
    db.execute("INSERT OR REPLACE INTO sync_config (key, value) VALUES ('access_token', 'plain.tok.en'), ('sync_enabled', 'TRUE')");
    return load_sync_config(db);
  });
  EXPECT_EQ(cfg.access_token, "plain.tok.en");
  // The upper-case 'TRUE' does not switch sync on.
  EXPECT_FALSE(cfg.sync_enabled);
  s->db->with([&](cv::sqlite::Database& db) { save_sync_config(cfg, db); });
  std::string stored = row(*s, "SELECT value FROM sync_config WHERE key = 'access_token'");
  EXPECT_EQ(stored.find("plain.tok.en"), std::string::npos);
  EXPECT_EQ(s->db->with([](cv::sqlite::Database& db) { return load_sync_config(db); }).access_token, "plain.tok.en");
  // A plain token that happens to be valid Base64 is still the plain token; a sealed value (its
  // marker is "CVS1") that does not open reads as no token, never as the ciphertext.
  struct Stored {
    const char* value;
    std::optional<std::string> token;
  } stored_cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAA"},
      {"abcd1234EFGH", "abcd1234EFGH"},
      {"Q1ZTMQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", std::nullopt},
  };
  // UPDATE changes nothing if the row is missing, so this loop relies on the access_token row
  // written above.
  for (const auto& c : stored_cases) {
    s->db->with([&](cv::sqlite::Database& db) {
      db.execute("UPDATE sync_config SET value = ?1 WHERE key = 'access_token'", c.value);
    });
    EXPECT_EQ(s->db->with([](cv::sqlite::Database& db) { return load_sync_config(db); }).access_token, c.token)
        << c.value;
  }

  // A save stops at the first failing key and names it.
  s->db->with([](cv::sqlite::Database& db) {
    // The trigger fires on updates only. INSERT OR REPLACE does not count as one, so seeding the
    // row here passes, and the later save then meets an existing row.
    db.exec_batch("CREATE TRIGGER no_refresh BEFORE UPDATE ON sync_config WHEN NEW.key = 'refresh_token' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                  "INSERT OR REPLACE INTO sync_config (key, value) VALUES ('refresh_token', '')");
  });
  SyncConfig next = cfg;
  next.server_url = "http://127.0.0.1:9/";
  next.device_id = 77;
  try {
    s->db->with([&](cv::sqlite::Database& db) { save_sync_config(next, db); });
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to save config refresh_token: refused");
  }
  // Keys written before the failure stay written, so server_url has its new value, while device_id
  // comes later in the order and was not reached.
  EXPECT_EQ(row(*s, "SELECT value FROM sync_config WHERE key = 'server_url'"), "http://127.0.0.1:9/");
  EXPECT_NE(row(*s, "SELECT value FROM sync_config WHERE key = 'device_id'"), "77");
}
