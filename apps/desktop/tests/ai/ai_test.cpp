/*
 * Pins down the text forms of the AI records: task names, run parameters, the full result and the
 * service's looser answer. The tests decode literal JSON and compare fields or error texts, and
 * the full result is also written and read back. The two result readers differ in strictness:
 * read_ai_result wants each member present, while read_task_result fills in defaults.
 */
#include "ai/ai.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace cv::ai;
using J = nlohmann::json;

namespace {

// Gives the decoder's message, or empty text when decoding succeeds. An empty message contains
// none of the expected fragments, so bad input that is accepted fails its row. Exceptions of
// another type pass through.
std::string decode_error(const std::string& text) {
  try {
    cv::json::decode<RunAIParams>(J::parse(text));
  } catch (const cv::json::DecodeError& e) {
    return e.what();
  }
  return "";
}

// The values exercise the writer: whole floats must keep their ".0", 0.7f must print as 0.7 and
// not as its longer double value, and the two flags differ so that a swap would show. The cached
// flag is left at its default.
AIResult sample() {
  AIResult r;
  r.summary = "s";
  r.key_points = {"a", "b"};
  r.tags = {"t"};
  r.dimensions = {5.0f, 7.5f, 0.7f, 10.0f};
  r.reasons = {"r1", "r2", "r3", "r4"};
  r.content_metrics = {3, 100.0f, true, false, 2};
  r.composite_score = 8.25f;
  r.value = "值得一读";
  r.tokens_used = 42;
  return r;
}

}  // namespace

// Each task has three spellings that must not be mixed: KeyPoints is "key_points" in JSON but
// "keypoints" in cache keys, and QA is "q_a" against "qa". The last check reads the JSON name back
// to the same task.
TEST(AiRecords, TaskNames) {
  struct Row {
    AITask t;
    const char *json, *cache, *variant;
  } rows[] = {{AITask::Summarize, "summarize", "summarize", "Summarize"},
              {AITask::KeyPoints, "key_points", "keypoints", "KeyPoints"},
              {AITask::Tagging, "tagging", "tagging", "Tagging"},
              {AITask::Translate, "translate", "translate", "Translate"},
              {AITask::QA, "q_a", "qa", "QA"}};
  for (const auto& r : rows) {
    EXPECT_EQ(json_name(r.t), r.json);
    EXPECT_EQ(cache_name(r.t), r.cache);
    EXPECT_EQ(variant_name(r.t), r.variant);
    EXPECT_EQ(cv::json::decode<AITask>(J(r.json)), r.t);
  }
}

TEST(AiRecords, RunParamsReading) {
  // An options member of null counts the same as a missing one.
  auto p = cv::json::decode<RunAIParams>(J::parse(R"({"task":"key_points","content":"x","options":null})"));
  EXPECT_EQ(p.task, AITask::KeyPoints);
  EXPECT_FALSE(p.options);
  EXPECT_FALSE(p.metadata);

  // Unknown members are ignored, empty content is accepted, and a whole number serves as a float.
  p = cv::json::decode<RunAIParams>(J::parse(R"({"task":"q_a","content":"","options":{"temperature":1},"extra":3})"));
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->temperature, 1.0f);
  EXPECT_FALSE(p.options->model);
  EXPECT_FALSE(p.options->max_tokens);

  // A record may also come as an array in field order: task, content, metadata, options. The inner
  // array is model, temperature, max_tokens.
  p = cv::json::decode<RunAIParams>(J::parse(R"(["tagging","c",null,["m",0.7,5]])"));
  EXPECT_EQ(p.options->model, "m");
  EXPECT_EQ(p.options->temperature, 0.7f);
  EXPECT_EQ(p.options->max_tokens, 5u);

  // Among the rows, 4294967296 is one past the largest 32-bit value, and the cache spelling
  // "keypoints" is refused as a JSON name. The short arrays show that the positional form needs
  // all its elements, even those that may be absent in the object form.
  struct Bad {
    const char* text;
    const char* needle;
  } bad[] = {
      {R"({"task":"keypoints","content":"x"})",
       "unknown variant `keypoints`, expected one of `summarize`, `key_points`, `tagging`, `translate`, `q_a`"},
      {R"({"task":"summarize"})", "missing field `content`"},
      {R"({"content":"x"})", "missing field `task`"},
      {R"({"task":"summarize","content":"x","options":{"max_tokens":1000.5}})", "expected u32"},
      {R"({"task":"summarize","content":"x","options":{"max_tokens":-1}})", "expected u32"},
      {R"({"task":"summarize","content":"x","options":{"max_tokens":4294967296}})", "expected u32"},
      {R"({"task":"summarize","content":"x","options":{"temperature":"0.7"}})", "expected f32"},
      {R"({"task":"summarize","content":"x","metadata":{"title":3}})", "expected a string"},
      {R"({"task":"summarize","content":"x","options":["m"]})", "struct AIOptions with 3 elements"},
      {R"(["summarize","x"])", "struct RunAIParams with 4 elements"},
      {R"("summarize")", "expected struct RunAIParams"},
  };
  for (const auto& b : bad) EXPECT_NE(decode_error(b.text).find(b.needle), std::string::npos) << b.text << " -> " << decode_error(b.text);
}

TEST(AiRecords, ResultWriterAndReader) {
  std::string text = to_text(sample());
  EXPECT_EQ(text,
            R"({"summary":"s","key_points":["a","b"],"tags":["t"],)"
            R"("dimensions":{"information_density":5.0,"novelty":7.5,"practicality":0.7,"timeliness":10.0},)"
            R"("reasons":{"information_density":"r1","novelty":"r2","practicality":"r3","timeliness":"r4"},)"
            R"("content_metrics":{"estimated_reading_time":3,"readability_score":100.0,"has_code_blocks":true,"has_images":false,"link_count":2},)"
            R"("composite_score":8.25,"value":"值得一读","tokens_used":42,"cached":false})");
  AIResult back = read_ai_result(text);
  // Comparing the rewritten text covers all written members at once, without a field-by-field
  // equality.
  EXPECT_EQ(to_text(back), text);

  // Unknown members are ignored; a missing member is refused by name.
  auto j = J::parse(text);
  j["extra"] = 1;
  EXPECT_NO_THROW(read_ai_result(j.dump()));
  j.erase("cached");
  try {
    read_ai_result(j.dump());
    // Reached only when nothing was thrown, so a silent success cannot pass.
    FAIL();
  } catch (const cv::json::DecodeError& e) {
    EXPECT_STREQ(e.what(), "missing field `cached`");
  }

  // A non-finite score is written as null and can no longer be read back.
  AIResult inf = sample();
  inf.dimensions.novelty = std::numeric_limits<float>::infinity();
  std::string t2 = to_text(inf);
  EXPECT_NE(t2.find(R"("novelty":null)"), std::string::npos);
  EXPECT_THROW(read_ai_result(t2), cv::json::DecodeError);
  // A byte-order mark or a duplicate member makes the text unreadable.
  EXPECT_THROW(read_ai_result("\xEF\xBB\xBF" + text), cv::json::DecodeError);
  EXPECT_THROW(read_ai_result(R"({"summary":"a","summary":"b"})"), cv::json::DecodeError);
}

TEST(AiRecords, TaskResultDefaults) {
  // White space around the object is accepted, and an empty object is a complete answer with empty
  // or absent parts.
  auto r = read_task_result(" \r\n\t{} \n");
  EXPECT_EQ(r.summary, "");
  EXPECT_TRUE(r.key_points.empty() && r.tags.empty());
  EXPECT_FALSE(r.dimensions || r.reasons || r.value);

  // A score left out of dimensions reads as 0, and the empty value stays present. The list is
  // named "keyPoints" here, so the "key_points" spelling is ignored like an unknown member.
  r = read_task_result(R"({"dimensions":{"novelty":7},"key_points":["x"],"reasons":null,"value":""})");
  ASSERT_TRUE(r.dimensions);
  EXPECT_EQ(r.dimensions->novelty, 7.0f);
  EXPECT_EQ(r.dimensions->information_density, 0.0f);
  EXPECT_TRUE(r.key_points.empty());
  EXPECT_FALSE(r.reasons);
  EXPECT_EQ(r.value, "");

  r = read_task_result(R"({"dimensions":null,"keyPoints":["a","b"]})");
  EXPECT_FALSE(r.dimensions);
  EXPECT_EQ(r.key_points, (std::vector<std::string>{"a", "b"}));

  // Null is not a substitute for a missing summary, numbers in quotes are not converted, and a
  // Markdown fence or trailing text makes the whole answer unreadable.
  for (const char* bad : {R"({"summary":null})", R"({"dimensions":{"novelty":"7"}})",
                          "```json\n{}\n```", R"({"tags":"x"})", "[]x"})
    EXPECT_THROW(read_task_result(bad), cv::json::DecodeError) << bad;
}
