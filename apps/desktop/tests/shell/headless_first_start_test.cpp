// The real program on a data directory it has never seen: every command works as the first one
// called, with no other command having prepared the database for it.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_process.hpp"

namespace {

using nlohmann::json;
using cv::testing::HeadlessProcess;

// The settings table is made at start-up, so a save that only writes finds it there.
TEST(HeadlessFirstStart, ObsidianSettingsCanBeSavedFirst) {
  HeadlessProcess app;
  // In the record's own member order, which the reply keeps.
  const nlohmann::ordered_json settings = {{"enabled", true},          {"vault_path", "/vault"},
                         {"default_folder", "Notes"}, {"template", "{{title}}"},
                         {"filename_template", "{{slug}}"}, {"include_images", false},
                         {"open_after_save", true}};
  auto saved = app.invoke("update_obsidian_settings", nlohmann::ordered_json{{"settings", settings}}.dump());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(saved->body, "null");

  auto read = app.invoke("get_obsidian_settings", "{}");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->status, 200) << read->body;
  EXPECT_EQ(read->body, settings.dump());
  // The general settings still read their defaults from the table made empty at start-up.
  auto general = app.invoke("get_settings", "{}");
  ASSERT_TRUE(general);
  ASSERT_EQ(general->status, 200) << general->body;
  EXPECT_EQ(json::parse(general->body)["retention_days"], 30);
}

}  // namespace
