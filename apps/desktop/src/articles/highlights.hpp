/*
 * Separates what a caller supplies for a highlight from what reading one gives back. The input has
 * no id, creation time or titles, because create_highlight makes the id and takes the others from
 * the stored row and its joins.
 */
#pragma once
// Text highlights of an article, with the titles of their article and feed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "formats/json_decode.hpp"
#include "platform/sqlite.hpp"

namespace cv {

struct Highlight {
  std::int64_t id = 0;
  std::int64_t article_id = 0;
  std::string text;
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  std::optional<std::string> context;
  std::string color;
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;
  std::string created_at;
  std::string article_title;
  std::string feed_title;
};

struct CreateHighlightInput {
  std::int64_t article_id = 0;
  std::string text;
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  std::optional<std::string> context;
  std::string color;
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;
};

nlohmann::ordered_json to_json(const Highlight& h);
// Reads the current row by column position, so a query used with it must select the twelve values
// in the order of Highlight's fields.
Highlight read_highlight_row(const sqlite::Statement& st);

std::vector<Highlight> get_highlights(AppState& state);
std::vector<Highlight> get_highlights_by_article(AppState& state, std::int64_t article_id);
Highlight create_highlight(AppState& state, const CreateHighlightInput& input);
void delete_highlight(AppState& state, std::int64_t id);

}  // namespace cv

// Declared here so that code decoding this type sees the specialisation before it would
// instantiate the general Decoder.
template <>
struct cv::json::Decoder<cv::CreateHighlightInput> {
  static cv::CreateHighlightInput decode(const nlohmann::json& v);
};
