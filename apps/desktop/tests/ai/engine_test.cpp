/*
 * Runs the run_ai command end to end against a local fake chat server, from the settings checks
 * through the request to the cache. Replies are queued before the call that consumes them, and the
 * server's request count shows whether an answer came from the service or from the cache. Each
 * test that makes requests has its own state and server, and the base URL is redirected through an
 * environment variable.
 */
#include "ai/engine.hpp"

#include <gtest/gtest.h>

#include "support/ai_state.hpp"
#include "support/command_harness.hpp"
#include "support/fake_chat_server.hpp"
#include "support/scoped_env.hpp"

using J = nlohmann::json;
using cv::testing::ai_settings_json;
using cv::testing::AiState;
using cv::testing::call;
using cv::testing::kAiKey;
using cv::testing::ScopedEnv;

TEST(AiRun, MissThenHitAgainstTheService) {
  AiState s;
  cv::testing::FakeChatServer srv;
  // Needs the running server's address, so it follows the server, and it must be in place before
  // the first run_ai call.
  ScopedEnv base("CORVELLA_AI_BASE_URL", srv.base());
  const J params = {{"task", "summarize"},
                    {"content", "Some article text."},
                    {"metadata", {{"title", "t"}}},
                    {"options", {{"model", "deepseek-v4-pro"}, {"temperature", 0.7}, {"max_tokens", 1000}}}};

  // The refusals come in a fixed order: first the disabled feature, then the missing key. Neither
  // sends a request, as the empty list below confirms.
  EXPECT_EQ(call(s.state, "run_ai", {{"params", params}}).error(),
            "AI features are disabled. Please enable AI in settings.");
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", ai_settings_json(true, "")}}).ok);
  EXPECT_EQ(call(s.state, "run_ai", {{"params", params}}).error(),
            "AI API key is not configured. Please add your API key in settings.");
  EXPECT_TRUE(srv.requests().empty());

  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", ai_settings_json(true, kAiKey)}}).ok);
  // The model's answer uses "keyPoints" and is itself JSON text inside the chat reply; 12 is the
  // token count expected back in the result.
  srv.push({200, cv::testing::chat_reply(R"({"summary":"短","keyPoints":["a"]})", 12)});
  auto first = call(s.state, "run_ai", {{"params", params}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["summary"], "短");
  EXPECT_EQ(first.value["cached"], false);
  EXPECT_EQ(first.value["tokens_used"], 12);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].authorization, "Bearer " + kAiKey);
  // The request carries the model from the options, which overrides the one in the settings.
  EXPECT_NE(srv.requests()[0].body.find(R"("model":"deepseek-v4-pro")"), std::string::npos);

  // The key uses the settings' model, so another options model shares the row.
  const std::string key = "summarize:deepseek-v4-flash:" + cv::ai::content_hash("Some article text.");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache WHERE cache_key = '" + key + "'"), 1);
  J other = params;
  other["options"] = {{"model", "another"}};
  // No reply is queued for this call. The unchanged count of one request proves that the cache
  // answered, and the token count is that of the first run.
  auto second = call(s.state, "run_ai", {{"params", other}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["cached"], true);
  EXPECT_EQ(second.value["tokens_used"], 12);
  EXPECT_EQ(srv.requests().size(), 1u);

  // Without options the provider is asked for the settings' model.
  srv.push({401, "{}"});
  J no_options = {{"task", "q_a"}, {"content", "x"}};
  EXPECT_EQ(call(s.state, "run_ai", {{"params", no_options}}).error(),
            "Invalid DeepSeek API key. Please check your API key in settings.");
  EXPECT_NE(srv.requests().back().body.find(R"("model":"deepseek-v4-flash")"), std::string::npos);

  // The cache spelling of the task fails while the arguments are decoded; only the start of the
  // message is compared.
  auto bad = call(s.state, "run_ai", {{"params", {{"task", "keypoints"}, {"content", "x"}}}});
  EXPECT_EQ(bad.error().rfind("invalid args `params` for command `run_ai`", 0), 0u) << bad.error();
}

// The hash has a fixed length of sixteen characters, for empty and for long content alike.
TEST(AiRun, ContentHash) {
  EXPECT_EQ(cv::ai::content_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(cv::ai::content_hash(std::string(10000, 'z')).size(), 16u);
}

// The scores are valid JSON numbers and fit a double, but not a 32-bit float, whose largest value
// is about 3.4028235e38. Such an answer must fail as a whole, since a cached infinity would be
// written as null and could not be read back.
TEST(AiRun, ScoresBeyondAFloatAreRefusedAndNeverCached) {
  AiState s;
  cv::testing::FakeChatServer srv;
  ScopedEnv base("CORVELLA_AI_BASE_URL", srv.base());
  ASSERT_TRUE(call(s.state, "update_ai_settings", {{"settings", ai_settings_json(true, kAiKey)}}).ok);
  // The score is spliced in as raw text, so the number reaches the parser exactly as written.
  auto reply = [](const std::string& novelty) {
    return cv::testing::chat_reply(R"({"summary":"s","dimensions":{"information_density":5,"novelty":)" + novelty +
                                   R"(,"practicality":5,"timeliness":5}})");
  };
  struct Case {
    const char* novelty;
    const char* shown;
  } cases[] = {{"1e39", "1e+39"}, {"-1e39", "-1e+39"}, {"3.5e38", "3.5e+38"}};
  for (const auto& c : cases) {
    // Content differs per case, and both runs of a case share it, so a bad answer wrongly kept
    // would turn the second run into a hit.
    const J params = {{"task", "summarize"}, {"content", std::string("text ") + c.novelty}};
    srv.push({200, reply(c.novelty)});
    auto first = call(s.state, "run_ai", {{"params", params}});
    EXPECT_EQ(first.error().rfind(std::string("Failed to parse AI response as JSON: invalid value: floating point `") +
                                      c.shown + "`, expected f32. Content: ",
                                  0),
              0u)
        << first.error();
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_cache"), 0) << c.novelty;

    // Nothing was kept, so the next run asks the service again and its good answer is cached.
    srv.push({200, reply("7")});
    auto second = call(s.state, "run_ai", {{"params", params}});
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_EQ(second.value["cached"], false);
    EXPECT_EQ(second.value["dimensions"]["novelty"], 7.0);
    // Empties the table so that the zero count holds again for the next case.
    s.state.db->with([](cv::sqlite::Database& db) { db.execute("DELETE FROM ai_cache"); });
  }
  // Three cases with two requests each; a cached failure would make the number smaller.
  EXPECT_EQ(srv.requests().size(), 6u);

  // The largest float still fits, and reads back from the cache as it was answered.
  const J params = {{"task", "summarize"}, {"content", "largest"}};
  srv.push({200, reply("3.4028235e38")});
  auto big = call(s.state, "run_ai", {{"params", params}});
  ASSERT_TRUE(big.ok) << big.error();
  EXPECT_EQ(big.value["dimensions"]["novelty"], 3.4028235e38);
  // The composite score stays at 10 although one dimension is enormous.
  EXPECT_EQ(big.value["composite_score"], 10.0);
  auto hit = call(s.state, "run_ai", {{"params", params}});
  ASSERT_TRUE(hit.ok) << hit.error();
  EXPECT_EQ(hit.value["cached"], true);
  // Compares the dimensions after a trip through the stored text, so the largest float must
  // survive writing and reading without loss.
  EXPECT_EQ(hit.value["dimensions"], big.value["dimensions"]);
}
