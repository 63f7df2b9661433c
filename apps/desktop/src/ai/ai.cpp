/*
 * Converts AI tasks, requests and results between C++ values and JSON. Writing goes through
 * to_json, which fixes the key order; reading goes through parse_document and then the Decoder
 * specialisations at the end. Those come in two kinds: the ones on Fields demand the members they
 * mark as required, while the ones on DefaultFields fill gaps with defaults and also take arrays
 * by position. A stored AIResult is read the first way, a task's AITaskResult the second.
 */
#include "ai/ai.hpp"

#include <array>

#include <fmt/format.h>

namespace cv::ai {
namespace {

struct TaskNames {
  AITask task;
  std::string_view json, cache, variant;
};

// names() indexes this table by the enumerator's value and does not look at the task column, so
// row i must belong to the task with value i: QA, in row 4, must have the value 4. A task added or
// moved in the enum needs the same change here.
constexpr std::array<TaskNames, 5> kTasks = {{
    {AITask::Summarize, "summarize", "summarize", "Summarize"},
    {AITask::KeyPoints, "key_points", "keypoints", "KeyPoints"},
    {AITask::Tagging, "tagging", "tagging", "Tagging"},
    {AITask::Translate, "translate", "translate", "Translate"},
    {AITask::QA, "q_a", "qa", "QA"},
}};

const TaskNames& names(AITask t) { return kTasks[static_cast<std::size_t>(t)]; }

// Stored directly, a float would widen to the JSON library's double, and 0.1f would print as
// 0.10000000149011612. The float members of a result go through here instead.
nlohmann::ordered_json f32(float f) { return json::f32_shortest(f); }

// Stores the members as they are, which suits the text of the reasons. The scores do not use it
// because their floats need f32.
template <class D>
nlohmann::ordered_json four(const D& d) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["information_density"] = d.information_density;
  o["novelty"] = d.novelty;
  o["practicality"] = d.practicality;
  o["timeliness"] = d.timeliness;
  return o;
}

}  // namespace

std::string_view json_name(AITask t) { return names(t).json; }
std::string_view cache_name(AITask t) { return names(t).cache; }
std::string_view variant_name(AITask t) { return names(t).variant; }

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the text. The names must stay those that Decoder<ai::AIResult> asks for, or
// read_ai_result refuses what to_text wrote.
nlohmann::ordered_json to_json(const AIResult& r) {
  using oj = nlohmann::ordered_json;
  oj dims = oj::object();
  dims["information_density"] = f32(r.dimensions.information_density);
  dims["novelty"] = f32(r.dimensions.novelty);
  dims["practicality"] = f32(r.dimensions.practicality);
  dims["timeliness"] = f32(r.dimensions.timeliness);
  oj metrics = oj::object();
  metrics["estimated_reading_time"] = r.content_metrics.estimated_reading_time;
  metrics["readability_score"] = f32(r.content_metrics.readability_score);
  metrics["has_code_blocks"] = r.content_metrics.has_code_blocks;
  metrics["has_images"] = r.content_metrics.has_images;
  metrics["link_count"] = r.content_metrics.link_count;

  oj o = oj::object();
  o["summary"] = r.summary;
  o["key_points"] = r.key_points;
  o["tags"] = r.tags;
  o["dimensions"] = std::move(dims);
  o["reasons"] = four(r.reasons);
  o["content_metrics"] = std::move(metrics);
  o["composite_score"] = f32(r.composite_score);
  o["value"] = r.value;
  o["tokens_used"] = r.tokens_used;
  o["cached"] = r.cached;
  return o;
}

std::string to_text(const AIResult& r) {
  // Compact output on one line. With the replace handler, invalid UTF-8 in a summary or tag
  // becomes U+FFFD; the default handler would throw.
  return to_json(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json parse_document(std::string_view text) {
  // The JSON library skips a byte-order mark on its own; a document here may only be
  // surrounded by JSON white space, so refuse it first.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw json::DecodeError("expected value at line 1 column 1");
  return json::parse_strict(text);
}

AIResult read_ai_result(std::string_view text) { return json::decode<AIResult>(parse_document(text)); }

AITaskResult read_task_result(std::string_view text) {
  return json::decode<AITaskResult>(parse_document(text));
}

}  // namespace cv::ai

namespace cv::json {
namespace {

// Records whose members all have defaults: an object by name, or an array of at most as many
// elements as the record has members (missing trailing elements take their defaults).
class DefaultFields {
 public:
  // Checks only the shape, before any member is read. For four names, an array of 2 is accepted
  // and one of 5 throws; null, a string or a number is refused as a wrong type. Unknown keys of an
  // object are ignored, since nothing looks them up.
  DefaultFields(const nlohmann::json& v, std::string_view record,
                std::initializer_list<std::string_view> names)
      : v_(v), names_(names) {
    if (v.is_object()) return;
    if (v.is_array()) {
      if (v.size() > names_.size())
        throw DecodeError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                      v.size(), record, names_.size()));
      return;
    }
    invalid_type(v, fmt::format("struct {}", record));
  }

  // The fallback stands in only for a missing member. An explicit null is handed to the decoder of
  // T like any other value.
  template <class T>
  T value_or(std::string_view name, T fallback) const {
    const nlohmann::json* f = find(name);
    return f ? Decoder<T>::decode(*f) : fallback;
  }
  // Here null and a missing member mean the same: no value.
  template <class T>
  std::optional<T> optional(std::string_view name) const {
    const nlohmann::json* f = find(name);
    if (!f || f->is_null()) return std::nullopt;
    return Decoder<T>::decode(*f);
  }

 private:
  // For an array, a name's place in names_ is its index. With the four score names, [0.5, 0.7]
  // gives 0.7 for "novelty" (index 1) and null for "timeliness" (index 3, past the end). A name
  // left out of the constructor's list is therefore found in objects but not in arrays.
  const nlohmann::json* find(std::string_view name) const {
    if (v_.is_object()) {
      auto it = v_.find(std::string(name));
      return it == v_.end() ? nullptr : &*it;
    }
    for (std::size_t i = 0; i < names_.size() && i < v_.size(); ++i)
      if (names_[i] == name) return &v_[i];
    return nullptr;
  }

  // A reference, so the document must outlive this reader. The names are copied into a vector
  // because an initializer_list's array lasts only as long as the constructor call.
  const nlohmann::json& v_;
  std::vector<std::string_view> names_;
};

// A macro because a braced list is not an expression that could be passed on by name. The order
// matters: it gives the positions in the array form.
#define CV_AI_FOUR {"information_density", "novelty", "practicality", "timeliness"}

}  // namespace

ai::AITask Decoder<ai::AITask>::decode(const nlohmann::json& v) {
  if (!v.is_string()) invalid_type(v, "variant identifier");
  const auto& s = v.get_ref<const std::string&>();
  // The match is exact and takes the JSON name only: "q_a" is QA, while "qa" and "QA" are refused.
  // A new task must be added to this loop and to the message below as well as to kTasks.
  for (auto t : {ai::AITask::Summarize, ai::AITask::KeyPoints, ai::AITask::Tagging,
                 ai::AITask::Translate, ai::AITask::QA})
    if (s == ai::json_name(t)) return t;
  throw DecodeError(fmt::format(
      "unknown variant `{}`, expected one of `summarize`, `key_points`, `tagging`, `translate`, `q_a`",
      s));
}

ai::AIOptions Decoder<ai::AIOptions>::decode(const nlohmann::json& v) {
  Fields f(v, "AIOptions", {"model", "temperature", "max_tokens"});
  // The values fill the struct by position, so their order must follow its members. A braced list
  // is evaluated left to right, so the first bad member here is the one reported.
  return {f.optional<std::string>("model"), f.optional<float>("temperature"),
          f.optional<std::uint32_t>("max_tokens")};
}

ai::ArticleMetadata Decoder<ai::ArticleMetadata>::decode(const nlohmann::json& v) {
  Fields f(v, "ArticleMetadata", {"title", "url", "author"});
  return {f.optional<std::string>("title"), f.optional<std::string>("url"),
          f.optional<std::string>("author")};
}

ai::RunAIParams Decoder<ai::RunAIParams>::decode(const nlohmann::json& v) {
  Fields f(v, "RunAIParams", {"task", "content", "metadata", "options"});
  ai::RunAIParams p;
  // Members are read in this order, so when both task and content are bad, the error is about
  // task.
  p.task = f.required<ai::AITask>("task");
  p.content = f.required<std::string>("content");
  p.metadata = f.optional<ai::ArticleMetadata>("metadata");
  p.options = f.optional<ai::AIOptions>("options");
  return p;
}

ai::DimensionScores Decoder<ai::DimensionScores>::decode(const nlohmann::json& v) {
  Fields f(v, "DimensionScores", CV_AI_FOUR);
  return {f.required<float>("information_density"), f.required<float>("novelty"),
          f.required<float>("practicality"), f.required<float>("timeliness")};
}

ai::AssessmentReasons Decoder<ai::AssessmentReasons>::decode(const nlohmann::json& v) {
  Fields f(v, "AssessmentReasons", CV_AI_FOUR);
  return {f.required<std::string>("information_density"), f.required<std::string>("novelty"),
          f.required<std::string>("practicality"), f.required<std::string>("timeliness")};
}

ai::ContentMetrics Decoder<ai::ContentMetrics>::decode(const nlohmann::json& v) {
  Fields f(v, "ContentMetrics", {"estimated_reading_time", "readability_score", "has_code_blocks",
                                 "has_images", "link_count"});
  return {f.required<std::uint32_t>("estimated_reading_time"), f.required<float>("readability_score"),
          f.required<bool>("has_code_blocks"), f.required<bool>("has_images"),
          f.required<std::uint32_t>("link_count")};
}

ai::AIResult Decoder<ai::AIResult>::decode(const nlohmann::json& v) {
  Fields f(v, "AIResult", {"summary", "key_points", "tags", "dimensions", "reasons",
                           "content_metrics", "composite_score", "value", "tokens_used", "cached"});
  ai::AIResult r;
  r.summary = f.required<std::string>("summary");
  r.key_points = f.required<std::vector<std::string>>("key_points");
  r.tags = f.required<std::vector<std::string>>("tags");
  r.dimensions = f.required<ai::DimensionScores>("dimensions");
  r.reasons = f.required<ai::AssessmentReasons>("reasons");
  r.content_metrics = f.required<ai::ContentMetrics>("content_metrics");
  r.composite_score = f.required<float>("composite_score");
  r.value = f.required<std::string>("value");
  r.tokens_used = f.required<std::uint32_t>("tokens_used");
  r.cached = f.required<bool>("cached");
  return r;
}

// The lenient counterpart of DimensionScores: {} gives four zeros, and [0.5] gives an information
// density of 0.5 with zeros for the rest.
ai::DimensionScoresData Decoder<ai::DimensionScoresData>::decode(const nlohmann::json& v) {
  DefaultFields f(v, "DimensionScoresData", CV_AI_FOUR);
  ai::DimensionScoresData d;
  d.information_density = f.value_or<float>("information_density", 0);
  d.novelty = f.value_or<float>("novelty", 0);
  d.practicality = f.value_or<float>("practicality", 0);
  d.timeliness = f.value_or<float>("timeliness", 0);
  return d;
}

ai::AssessmentReasonsData Decoder<ai::AssessmentReasonsData>::decode(const nlohmann::json& v) {
  DefaultFields f(v, "AssessmentReasonsData", CV_AI_FOUR);
  ai::AssessmentReasonsData d;
  d.information_density = f.value_or<std::string>("information_density", {});
  d.novelty = f.value_or<std::string>("novelty", {});
  d.practicality = f.value_or<std::string>("practicality", {});
  d.timeliness = f.value_or<std::string>("timeliness", {});
  return d;
}

ai::AITaskResult Decoder<ai::AITaskResult>::decode(const nlohmann::json& v) {
  // The key is "keyPoints" here but "key_points" in AIResult. An object that uses the latter is
  // not refused; its key points just come out empty.
  DefaultFields f(v, "AITaskResult", {"summary", "keyPoints", "tags", "dimensions", "reasons", "value"});
  ai::AITaskResult r;
  r.summary = f.value_or<std::string>("summary", {});
  r.key_points = f.value_or<std::vector<std::string>>("keyPoints", {});
  r.tags = f.value_or<std::vector<std::string>>("tags", {});
  // Missing or null dimensions stay unset, whereas an empty object gives a set value with all
  // scores 0, so callers can tell the two apart.
  r.dimensions = f.optional<ai::DimensionScoresData>("dimensions");
  r.reasons = f.optional<ai::AssessmentReasonsData>("reasons");
  r.value = f.optional<std::string>("value");
  return r;
}

}  // namespace cv::json
