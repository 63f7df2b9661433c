/*
 * Drives the validate_api_key and get_available_models commands through the command harness, with
 * a fresh AiState in each test. The two treat provider names differently: key validation wants the
 * exact spelling, so "DeepSeek" is unknown to it, while the model lists ignore case. Failures are
 * compared by their text.
 */
#include "ai/models.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/ai_state.hpp"
#include "support/command_harness.hpp"

using cv::testing::AiState;
using cv::testing::call;
using cv::testing::kAiKey;

TEST(AiModels, ValidateKeyTable) {
  AiState s;
  // The rows pin the order of the checks: an empty key is reported even for an unknown provider,
  // and "ab", both unprefixed and short, gets the prefix error. DeepSeek keys pass from 32 bytes
  // (3 + 28 = 31 fails), OpenAI keys from 40.
  struct Row {
    const char* provider;
    std::string key;
    const char* error;  // empty: true
  } rows[] = {
      {"deepseek", "", "API key cannot be empty"},
      {"nobody", "", "API key cannot be empty"},
      {"DeepSeek", kAiKey, "Unknown provider: DeepSeek"},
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
    if (*r.error == 0) {
      EXPECT_TRUE(reply.ok && reply.value == true) << r.key;
    } else {
      EXPECT_EQ(reply.error(), r.error) << r.key;
    }
  }
}

TEST(AiModels, ListsPerProvider) {
  AiState s;
  auto ds = call(s.state, "get_available_models", {{"provider", "DeepSeek"}});
  ASSERT_TRUE(ds.ok);
  // Compared as dumped text, so field order counts. The js delimiter is needed because the display
  // name ends in )", which would close a plain raw string.
  const std::string want_ds = R"js([{"id":"deepseek-v4-flash","display_name":"deepseek-v4-flash (推荐)","is_recommended":true},{"id":"deepseek-v4-pro","display_name":"deepseek-v4-pro","is_recommended":false}])js";
  EXPECT_EQ(ds.value.dump(), want_ds);
  auto oa = call(s.state, "get_available_models", {{"provider", "OPENAI"}});
  ASSERT_TRUE(oa.ok);
  ASSERT_EQ(oa.value.size(), 4u);
  EXPECT_EQ(oa.value[0]["id"], "gpt-4o-mini");
  EXPECT_EQ(oa.value[0]["is_recommended"], true);
  EXPECT_EQ(oa.value[3]["id"], "gpt-3.5-turbo");
  // These three bytes alone name no provider, yet below they replace the final K and the name is
  // still found, so case folding reaches beyond ASCII.
  EXPECT_EQ(call(s.state, "get_available_models", {{"provider", "\xE2\x84\xAA"}}).ok, false);
  EXPECT_TRUE(call(s.state, "get_available_models", {{"provider", "DEEPSEE\xE2\x84\xAA"}}).ok);
  EXPECT_EQ(call(s.state, "get_available_models", {{"provider", " openai"}}).error(), "Unknown AI provider:  openai");
  EXPECT_EQ(call(s.state, "get_available_models", {{"provider", ""}}).error(), "Unknown AI provider: ");
}
