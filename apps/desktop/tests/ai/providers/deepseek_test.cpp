/*
 * Runs the DeepSeek provider against a local fake chat server and checks the request it sends, the
 * result it builds from the answer, its retries and its error texts. The helper run() queues
 * scripted answers, performs one task and gathers the result, the error and the waits the provider
 * asked for, so the retry schedule is checked without sleeping. Provider creation and scoring are
 * called directly, as they need no server.
 */
#include "ai/providers/deepseek.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ai/prompts.hpp"
#include "formats/error.hpp"
#include "support/fake_chat_server.hpp"
#include "support/refusing_port.hpp"

using namespace cv::ai;
using cv::testing::ChatAnswer;
using cv::testing::chat_reply;
using namespace std::chrono_literals;
using J = nlohmann::json;

namespace {

const std::string kKey = "sk-test-0123456789abcdef0123456789";

// What one run left behind. Either result or error is filled, while waits holds the requested
// pauses in seconds in both cases, so its size is the number of retries.
struct Outcome {
  std::optional<AIResult> result;
  std::string error;
  std::vector<long> waits;
};

// Queues the script before the provider starts, since the server must have its answers ready. With
// a null srv nothing is queued, which suits a base address where nobody listens.
Outcome run(const std::string& base, const std::vector<ChatAnswer>& script, cv::testing::FakeChatServer* srv,
        AITask task = AITask::Summarize, std::optional<AIOptions> options = std::nullopt,
        std::string key = kKey) {
  if (srv)
    for (const auto& a : script) srv->push(a);
  Outcome out;
  // An answer that must come in time has seconds, as a loaded machine may take. Where every
  // answer is held, none can come in time, and a short time-out spares the wait.
  const bool all_held = !script.empty() && std::all_of(script.begin(), script.end(), [](const ChatAnswer& a) {
    return a.held_head;
  });
  // The empty test above matters because all_of is true for an empty script. Three held answers at
  // 300 ms cost about 0.9 s instead of 9 s. The callback replaces the real sleep: it records the
  // pause and returns at once.
  DeepSeekProvider p(key, base, all_held ? 300ms : 3000ms,
                     [&](std::chrono::seconds s) { out.waits.push_back(s.count()); });
  // Only cv::Error is turned into text; another exception type escapes and fails the test.
  try {
    out.result = p.run_task(task, "plain text", options);
  } catch (const cv::Error& e) {
    out.error = e.what();
  }
  return out;
}

// A complete summary answer except for "value", which is left out so that the label has to be
// derived from the score.
std::string summary_answer() {
  return R"({"summary":"总结","keyPoints":["a","b"],"dimensions":{"information_density":8,"novelty":8,"practicality":8,"timeliness":8},"reasons":{"information_density":"r1","novelty":"r2","practicality":"r3","timeliness":"r4"}})";
}

}  // namespace

TEST(DeepSeek, RequestShapeAndSummary) {
  cv::testing::FakeChatServer srv;
  // The options name a model other than the default, so the body check below proves that they are
  // used.
  AIOptions opts{"deepseek-v4-pro", 0.7f, 1000};
  Outcome r = run(srv.base(), {{200, chat_reply(summary_answer(), 77)}}, &srv, AITask::Summarize, opts);
  ASSERT_TRUE(r.result) << r.error;
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer " + kKey);
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_FALSE(reqs[0].has_user_agent);
  // The body is compared as text, so field order is part of the contract: model, messages,
  // temperature, max_tokens.
  EXPECT_EQ(reqs[0].body, deepseek_request_body("deepseek-v4-pro", fill_prompt(AITask::Summarize, "plain text"), 0.7f, 1000u));
  // The float 0.7f must be written as 0.7; widened to double first it would print as
  // 0.699999988079071.
  EXPECT_NE(reqs[0].body.find(R"(}],"temperature":0.7,"max_tokens":1000})"), std::string::npos);
  // rfind with position 0 can match only at the start, which makes it a prefix test; the other
  // tests use the same idiom.
  EXPECT_EQ(reqs[0].body.rfind(R"({"model":"deepseek-v4-pro","messages":[{"role":"user","content":")", 0), 0u);

  const AIResult& a = *r.result;
  EXPECT_EQ(a.summary, "总结");
  EXPECT_EQ(a.key_points, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.dimensions.novelty, 8.0f);
  EXPECT_EQ(a.reasons.timeliness, "r4");
  // Four eights and no bonus give 8, and the label below follows from that score because the
  // answer carried no "value".
  EXPECT_EQ(a.composite_score, 8.0f);
  EXPECT_EQ(a.value, "强烈推荐");
  EXPECT_EQ(a.tokens_used, 77u);
  EXPECT_FALSE(a.cached);
  EXPECT_TRUE(r.waits.empty());
}

// Unset options must be left out of the body rather than sent as null. The second half sends the
// Translate task, whose template has no placeholder, so "plain text" does not appear in the
// request, and the empty object {} is still accepted as an answer.
TEST(DeepSeek, DefaultBodyHasOnlyModelAndMessages) {
  EXPECT_EQ(deepseek_request_body("deepseek-v4-flash", "p\"x", std::nullopt, std::nullopt),
            R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"p\"x"}]})");
  cv::testing::FakeChatServer srv;
  Outcome r = run(srv.base(), {{200, chat_reply("{}")}}, &srv, AITask::Translate);
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(srv.requests().at(0).body,
            R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"翻译功能尚未实现"}]})");
}

TEST(DeepSeek, AnswersAndFaults) {
  const std::string rate = R"({"error":{"message":"slow down","type":"rate_limit"}})";
  struct Case {
    const char* name;
    std::vector<ChatAnswer> script;
    AITask task;
    // Matched as a prefix, so the parser's own detail after the fixed words may vary.
    std::string error;  // empty: success
    std::size_t requests;
    // Expected pauses in seconds, one between each two attempts, hence one fewer than requests.
    std::vector<long> waits;
  };
  // Three attempts are the limit. Faults in the model's answer, such as prose, a code fence or an
  // empty choices list, end the run after one request, as does a plain 401. Server errors,
  // time-outs and unreadable response bodies are retried after 10 and 20 seconds. When the first
  // two answers are both 429 the second pause grows to 60, but a 429 that follows a time-out still
  // gets 20. The capitalised "Rate limit" in a 500 is treated as an ordinary server error.
  std::vector<Case> cases = {
      {"key points only", {{200, chat_reply(R"({"keyPoints":["k1","k2"]})")}}, AITask::KeyPoints, "", 1, {}},
      {"tags", {{200, chat_reply(R"({"tags":["技术"]})")}}, AITask::Tagging, "", 1, {}},
      {"padded answer", {{200, chat_reply(" \n{\"summary\":\"x\"}\r\n\t")}}, AITask::Summarize, "", 1, {}},
      {"fenced answer", {{200, chat_reply("```json\n{}\n```")}}, AITask::Summarize,
       "Failed to parse AI response as JSON: ", 1, {}},
      {"prose answer", {{200, chat_reply("I cannot do that")}}, AITask::QA,
       "Failed to parse AI response as JSON: ", 1, {}},
      {"empty choices", {{200, R"({"choices":[],"usage":{"total_tokens":1}})"}}, AITask::Summarize,
       "DeepSeek API returned no choices", 1, {}},
      {"usage without total", {{200, R"({"choices":[],"usage":{}})"}, {200, "x"}, {200, "{}"}},
       AITask::Summarize, "Failed to parse DeepSeek API response: missing field `choices`. Body: {}", 3,
       {10, 20}},
      {"429 three times",
       {{429, rate}, {429, rate}, {429, rate}},
       AITask::Summarize,
       "Rate limit exceeded after 3 retries: DeepSeek API error (429 Too Many Requests): slow down", 3,
       {10, 60}},
      {"429 without record",
       {{429, "busy"}, {429, "busy"}, {429, "busy"}},
       AITask::Summarize,
       "Rate limit exceeded after 3 retries: DeepSeek API returned status 429 Too Many Requests: busy", 3,
       {10, 60}},
      {"401", {{401, R"({"error":{"message":"bad key","type":"auth"}})"}}, AITask::Summarize,
       "Invalid DeepSeek API key. Please check your API key in settings.", 1, {}},
      {"401 holding 429",
       {{401, R"({"error":{"message":"code 429","type":"x"}})"}, {200, chat_reply("{}")}},
       AITask::Summarize, "", 2, {10}},
      {"500 rate limit lower case", {{500, "rate limit reached"}, {200, chat_reply("{}")}},
       AITask::Summarize, "", 2, {10}},
      {"500 Rate limit capital",
       {{500, R"({"error":{"message":"Rate limit","type":"x"}})"},
        {500, R"({"error":{"message":"Rate limit","type":"x"}})"},
        {500, R"({"error":{"message":"Rate limit","type":"x"}})"}},
       AITask::Summarize, "DeepSeek API error (500 Internal Server Error): Rate limit", 3, {10, 20}},
      {"error without type",
       {{503, R"({"error":{"message":"m"}})"}, {503, R"({"error":{"message":"m"}})"},
        {503, R"({"error":{"message":"m"}})"}},
       AITask::Summarize, R"(DeepSeek API returned status 503 Service Unavailable: {"error":{"message":"m"}})", 3,
       {10, 20}},
      {"unknown status", {{599, "x"}, {599, "x"}, {599, "x"}}, AITask::Summarize,
       "DeepSeek API returned status 599 <unknown status code>: x", 3, {10, 20}},
      {"time-out twice then success",
       {{200, chat_reply("{}"), true}, {200, chat_reply("{}"), true}, {200, chat_reply("{}")}},
       AITask::Summarize, "", 3, {10, 20}},
      {"time-out then 429 twice",
       {{200, chat_reply("{}"), true}, {429, rate}, {429, rate}},
       AITask::Summarize,
       "Rate limit exceeded after 3 retries: DeepSeek API error (429 Too Many Requests): slow down", 3,
       {10, 20}},
      {"time-out three times",
       {{200, "", true}, {200, "", true}, {200, "", true}},
       AITask::Summarize, "DeepSeek API request timed out: error sending request: operation timed out", 3,
       {10, 20}},
      {"stall after the head", {{200, "", false, true}, {200, "", false, true}, {200, "", false, true}},
       AITask::Summarize, "Failed to read DeepSeek API response: ", 3, {10, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps unused answers and recorded requests from leaking into the
    // next one.
    cv::testing::FakeChatServer srv;
    Outcome r = run(srv.base(), c.script, &srv, c.task);
    if (c.error.empty()) {
      EXPECT_TRUE(r.result) << r.error;
    } else {
      EXPECT_FALSE(r.result);
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    }
    // Checked on success and failure alike: a right result reached with too many requests or wrong
    // pauses still fails.
    EXPECT_EQ(srv.requests().size(), c.requests);
    EXPECT_EQ(r.waits, c.waits);
  }
}

TEST(DeepSeek, AnswerDefaultsAndUsage) {
  cv::testing::FakeChatServer srv;
  // The answer holds only keyPoints and no usage count, so each remaining field must come from its
  // default: 5 for a dimension, a fixed text for a reason, 0 for tokens.
  Outcome r = run(srv.base(), {{200, chat_reply(R"({"keyPoints":["k"]})", std::nullopt)}}, &srv, AITask::KeyPoints);
  ASSERT_TRUE(r.result) << r.error;
  const AIResult& a = *r.result;
  EXPECT_EQ(a.summary, "");
  EXPECT_TRUE(a.tags.empty());
  EXPECT_EQ(a.dimensions.information_density, 5.0f);
  EXPECT_EQ(a.dimensions.timeliness, 5.0f);
  EXPECT_EQ(a.reasons.novelty, "未提供评分理由");
  EXPECT_EQ(a.composite_score, 5.0f);  // plain text earns no bonus
  EXPECT_EQ(a.value, "可略读");
  EXPECT_EQ(a.tokens_used, 0u);

  // A present but empty "value" is kept and not replaced by a derived label. The dimension 40 is
  // passed on unchanged, while the composite score is capped at 10. A null usage is accepted.
  r = run(srv.base(), {{200, R"({"choices":[{"message":{"content":"{\"value\":\"\",\"dimensions\":{\"novelty\":40}}"}}],"usage":null})"}}, &srv);
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->value, "");
  EXPECT_EQ(r.result->dimensions.novelty, 40.0f);
  EXPECT_EQ(r.result->composite_score, 10.0f);
}

TEST(DeepSeek, TransportFailuresCarryNoAddress) {
  // A port that holds "429" must not turn a connection failure into a rate-limit one.
  cv::testing::RefusingPort refusing;
  // Nothing listens here, so each attempt fails to connect; the pauses 10 and 20 show the ordinary
  // retry schedule, not the 60 of a repeated rate limit.
  Outcome r = run(refusing.base(), {}, nullptr);
  EXPECT_EQ(r.error.rfind("Failed to connect to DeepSeek API: ", 0), 0u) << r.error;
  EXPECT_EQ(r.waits, (std::vector<long>{10, 20}));

  cv::testing::FakeChatServer srv;
  // The text after the last colon of the base address is the port, which differs from the host
  // checked below and must be absent from the message too.
  std::string port = srv.base().substr(srv.base().rfind(':') + 1);
  Outcome t = run(srv.base(), {{200, "", true}, {200, "", true}, {200, "", true}}, &srv);
  EXPECT_EQ(t.error.find(port), std::string::npos) << t.error;
  EXPECT_EQ(t.error.find("127.0.0.1"), std::string::npos) << t.error;
}

TEST(DeepSeek, KeyThatCannotBeAHeaderIsNeverSent) {
  cv::testing::FakeChatServer srv;
  // The line break makes the key unusable as a header value. The attempt fails before a request
  // reaches the server, yet it goes through the same retries as a transport fault.
  Outcome r = run(srv.base(), {}, &srv, AITask::Summarize, std::nullopt, "sk-abc\r\nX-Evil: 1");
  EXPECT_EQ(r.error.rfind("DeepSeek API request failed: ", 0), 0u) << r.error;
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(r.waits, (std::vector<long>{10, 20}));
}

// Names are matched exactly, so "DeepSeek" is unsupported, and "openai" has a message of its own.
// A missing exception is reported by ADD_FAILURE. The last check shows that an empty key does not
// stop creation.
TEST(DeepSeek, ProviderNames) {
  struct Row {
    const char* name;
    const char* error;
  } rows[] = {{"openai", "OpenAI provider is not yet implemented. Please use DeepSeek."},
              {"DeepSeek", "Unsupported AI provider: DeepSeek. Supported providers: deepseek"},
              {"", "Unsupported AI provider: . Supported providers: deepseek"}};
  for (const auto& r : rows) {
    try {
      create_provider(r.name, "k");
      ADD_FAILURE() << r.name;
    } catch (const cv::Error& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
  }
  EXPECT_TRUE(create_provider("deepseek", ""));
}

TEST(AiScoring, CompositeAndLabel) {
  // Scores are clamped to 0..10 after the bonus is added. The metrics rows probe the bonus edges:
  // 80.0 with 10 adds 0.5, while 80.5 with 0 adds nothing. The labels change between 5.5 and 6.0,
  // and a score of exactly 8 already earns the top one.
  struct Row {
    DimensionScores d;
    ContentMetrics m;
    float score;
    const char* label;
  } rows[] = {
      {{8, 8, 8, 8}, {}, 8.0f, "强烈推荐"},
      {{5, 5, 5, 5}, {1, 70.0f, true, true, 3}, 6.0f, "值得一读"},  // bonus 1.0 (capped)
      {{5, 5, 5, 5}, {1, 50.0f, true, false, 11}, 5.3f, "可略读"},
      {{5, 5, 5, 5}, {1, 80.0f, false, false, 10}, 5.5f, "可略读"},
      {{5, 5, 5, 5}, {1, 80.5f, false, false, 0}, 5.0f, "可略读"},
      {{100, 100, 100, 100}, {}, 10.0f, "强烈推荐"},
      {{-20, 0, 0, 0}, {}, 0.0f, "不推荐"},
      {{3, 3, 3, 3}, {}, 3.0f, "不推荐"},
      {{6, 6, 6, 6}, {}, 6.0f, "值得一读"},
  };
  for (const auto& r : rows) {
    float s = composite_score(r.d, r.m);
    // The tolerant comparison is for sums such as 5.3 that have no exact float form. The label is
    // taken from the computed score, not the expected one, so rounding just below a limit would
    // show up.
    EXPECT_FLOAT_EQ(s, r.score);
    EXPECT_EQ(reading_value_label(s), r.label) << s;
  }
  // All eights sum to exactly 8 in single precision.
  EXPECT_EQ(composite_score({8, 8, 8, 8}, {}), 8.0f);
}
