/*
 * Checks how AI settings travel between the commands and the settings table, where each value is
 * stored as text under its own key. Tests either save through update_ai_settings and look at the
 * rows, or plant raw text with put() and load it, which reaches forms the command would not write.
 * Unreadable flags and numbers fall back to defaults on load, whereas an unreadable API key is an
 * error.
 */
#include "ai/settings.hpp"

#include <gtest/gtest.h>

#include "formats/base64.hpp"
#include "support/ai_state.hpp"
#include "support/command_harness.hpp"

using J = nlohmann::json;
using cv::testing::ai_settings_json;
using cv::testing::AiState;
using cv::testing::call;
using cv::testing::kAiKey;

TEST(AiSettings, DefaultsAndStoredTexts) {
  AiState s;
  auto r = call(s.state, "get_ai_settings");
  ASSERT_TRUE(r.ok) << r.value;
  const std::string want = R"({"enabled":false,"provider":"deepseek","api_key":"","model":"deepseek-v4-flash","enable_reasoning":false,"auto_summarize":false,"min_content_length":500})";
  EXPECT_EQ(r.value.dump(), want);
  // The query itself would fail without the table, so loading has created it but written no
  // defaults into it.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM settings"), 0);

  struct Row {
    const char* text;
    bool flag;
    std::uint32_t length;
  } rows[] = {{"1", true, 1},      {"true", true, 500},      {"True", false, 500}, {" true", false, 500},
              {"+42", false, 42},  {"0", false, 0},          {"4294967295", false, 4294967295u},
              {"4294967296", false, 500}, {"-1", false, 500}, {" 7", false, 500}, {"1.0", false, 500},
              {"", false, 500},    {"+", false, 500}};
  // Each text goes into both rows to test the two parsers at once. Only "1" and "true" set the
  // flag. A length may have a plus sign but no spaces, and 4294967296, one above the 32-bit limit,
  // falls back to 500, while "0" is a real value.
  for (const auto& row : rows) {
    s.put("enabled", row.text);
    s.put("min_content_length", row.text);
    auto got = cv::ai::load_ai_settings(s.state.db);
    EXPECT_EQ(got.enabled, row.flag) << row.text;
    EXPECT_EQ(got.min_content_length, row.length) << row.text;
  }
  // An empty provider counts as stored and does not bring back the default.
  s.put("provider", "");
  EXPECT_EQ(cv::ai::load_ai_settings(s.state.db).provider, "");
}

TEST(AiSettings, KeyIsStoredProtectedAndReadBack) {
  AiState s;
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", ai_settings_json(true, kAiKey)}}).ok);
  auto stored = s.row("api_key");
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, kAiKey);
  EXPECT_EQ(stored->find("sk-"), std::string::npos);
  EXPECT_EQ(s.row("enabled"), "true");
  EXPECT_EQ(s.row("min_content_length"), "42");
  auto r = call(s.state, "get_ai_settings");
  ASSERT_TRUE(r.ok);
  // Parsing the dump into J compares by key, so field order plays no part here.
  EXPECT_EQ(J::parse(r.value.dump()), ai_settings_json(true, kAiKey));

  // The empty key is stored as the empty text and read without the protection.
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", ai_settings_json(false, "")}}).ok);
  EXPECT_EQ(s.row("api_key"), "");
  EXPECT_EQ(cv::ai::load_ai_settings(s.state.db).api_key, "");
}

TEST(AiSettings, StoredKeyForms) {
  AiState s;
  // Decoded key text has to start with this marker. Length is checked before content: 17 bytes of
  // it are a format error, while "x" before the whole marker is long enough and fails as a
  // mismatch.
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
    s.put("api_key", row.stored);
    auto r = call(s.state, "get_ai_settings");
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok) << row.stored << " " << r.value;
      EXPECT_EQ(r.value["api_key"], row.key);
    } else {
      EXPECT_EQ(r.error().rfind(row.error, 0), 0u) << row.stored << " -> " << r.error();
    }
  }
  // Saving again clears a broken key.
  s.put("api_key", "not base64!");
  // Saving does not need to read the old key first, so an undecodable one cannot block its
  // replacement.
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", ai_settings_json(true, kAiKey)}}).ok);
  EXPECT_EQ(cv::ai::load_ai_settings(s.state.db).api_key, kAiKey);
}

TEST(AiSettings, MalformedSettingsChangeNothing) {
  AiState s;
  J missing = ai_settings_json(true, kAiKey);
  missing.erase("min_content_length");
  J text_flag = ai_settings_json(true, kAiKey);
  text_flag["enabled"] = "true";
  J negative = ai_settings_json(true, kAiKey);
  negative["min_content_length"] = -1;
  // A missing field, a flag given as text and a negative length must each be refused while the
  // arguments are decoded.
  for (const J& bad : {missing, text_flag, negative}) {
    auto r = call(s.state, "update_ai_settings", {{"settings", bad}});
    EXPECT_EQ(r.error().rfind("invalid args `settings` for command `update_ai_settings`", 0), 0u) << r.error();
  }
  // The table's absence shows that the refusal came before any work on the database.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings'"), 0);
}
