#pragma once
// The records of one AI request and its result: the run command's argument, the result the page
// gets and the cache stores, and the answer record the chat-completion model writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/json_decode.hpp"

namespace cv::ai {

enum class AITask { Summarize, KeyPoints, Tagging, Translate, QA };

std::string_view json_name(AITask t);     // "summarize", "key_points", ...
std::string_view cache_name(AITask t);    // "summarize", "keypoints", ...
std::string_view variant_name(AITask t);  // "Summarize", "KeyPoints", ...

struct AIOptions {
  std::optional<std::string> model;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

struct ArticleMetadata {
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> author;
};

struct RunAIParams {
  AITask task = AITask::Summarize;
  std::string content;
  std::optional<ArticleMetadata> metadata;
  std::optional<AIOptions> options;
};

struct DimensionScores {
  float information_density = 0;
  float novelty = 0;
  float practicality = 0;
  float timeliness = 0;
};

struct AssessmentReasons {
  std::string information_density;
  std::string novelty;
  std::string practicality;
  std::string timeliness;
};

struct ContentMetrics {
  std::uint32_t estimated_reading_time = 1;
  float readability_score = 50;
  bool has_code_blocks = false;
  bool has_images = false;
  std::uint32_t link_count = 0;
};

struct AIResult {
  std::string summary;
  std::vector<std::string> key_points;
  std::vector<std::string> tags;
  DimensionScores dimensions;
  AssessmentReasons reasons;
  ContentMetrics content_metrics;
  float composite_score = 0;
  std::string value;
  std::uint32_t tokens_used = 0;
  bool cached = false;
};

// The model's answer. Every member has a default; the key points arrive as `keyPoints`.
struct DimensionScoresData : DimensionScores {};
struct AssessmentReasonsData : AssessmentReasons {};

struct AITaskResult {
  std::string summary;
  std::vector<std::string> key_points;
  std::vector<std::string> tags;
  std::optional<DimensionScoresData> dimensions;
  std::optional<AssessmentReasonsData> reasons;
  std::optional<std::string> value;
};

// Compact JSON with the members in record order; the same writer serves the page and the cache.
nlohmann::ordered_json to_json(const AIResult& r);
std::string to_text(const AIResult& r);

// Reads one whole JSON document: only blanks, tabs, line feeds and carriage returns may stand
// around it (a byte-order mark is refused too). Throws json::DecodeError.
nlohmann::json parse_document(std::string_view text);

AIResult read_ai_result(std::string_view text);
AITaskResult read_task_result(std::string_view text);

}  // namespace cv::ai

namespace cv::json {

template <>
struct Decoder<ai::AITask> {
  static ai::AITask decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::AIOptions> {
  static ai::AIOptions decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::ArticleMetadata> {
  static ai::ArticleMetadata decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::RunAIParams> {
  static ai::RunAIParams decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::DimensionScores> {
  static ai::DimensionScores decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::AssessmentReasons> {
  static ai::AssessmentReasons decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::ContentMetrics> {
  static ai::ContentMetrics decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::AIResult> {
  static ai::AIResult decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::DimensionScoresData> {
  static ai::DimensionScoresData decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::AssessmentReasonsData> {
  static ai::AssessmentReasonsData decode(const nlohmann::json& v);
};
template <>
struct Decoder<ai::AITaskResult> {
  static ai::AITaskResult decode(const nlohmann::json& v);
};

}  // namespace cv::json
