/*
 * Stores, lists and deletes highlights and exposes these operations as commands. Reads share one
 * joined SELECT and one row reader, and a new highlight is read back the same way, so results have
 * one shape wherever they come from. The commands turn the ids they get as text into integers
 * before the database is used, and write the results as JSON.
 */
#include "articles/highlights.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "cv_id/cv_id.hpp"
#include "formats/id_text.hpp"

namespace cv {

namespace {

// The column order is a contract with read_highlight_row, which reads by position 0 to 11: a
// column added or moved here must change there too. The joins are inner, so a highlight whose
// article or feed row is missing is not returned. Callers append their own WHERE and ORDER BY.
constexpr const char* kSelect =
    "SELECT h.id, h.article_id, h.text, h.prefix, h.suffix, h.context, h.color, "
    "h.start_offset, h.end_offset, h.created_at, a.title as article_title, f.title as feed_title "
    "FROM highlights h JOIN articles a ON h.article_id = a.id JOIN feeds f ON a.feed_id = f.id";

std::vector<Highlight> read_all(sqlite::Statement& st) {
  std::vector<Highlight> out;
  while (st.step()) out.push_back(read_highlight_row(st));
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const Highlight& h) {
  // A missing value is written as null, so the key is present in each object.
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["id"] = cmd::id_json(h.id);
  j["article_id"] = cmd::id_json(h.article_id);
  j["text"] = h.text;
  j["prefix"] = opt(h.prefix);
  j["suffix"] = opt(h.suffix);
  j["context"] = opt(h.context);
  j["color"] = h.color;
  j["start_offset"] = h.start_offset;
  j["end_offset"] = h.end_offset;
  j["created_at"] = h.created_at;
  j["article_title"] = h.article_title;
  j["feed_title"] = h.feed_title;
  return j;
}

// The statement must stand on a row of kSelect's columns. Only prefix, suffix and context are read
// as values that may be NULL.
Highlight read_highlight_row(const sqlite::Statement& st) {
  Highlight h;
  h.id = st.get_int64(0);
  h.article_id = st.get_int64(1);
  h.text = st.get_text(2);
  h.prefix = st.get_opt_text(3);
  h.suffix = st.get_opt_text(4);
  h.context = st.get_opt_text(5);
  h.color = st.get_text(6);
  h.start_offset = st.get_int64(7);
  h.end_offset = st.get_int64(8);
  h.created_at = st.get_text(9);
  h.article_title = st.get_text(10);
  h.feed_title = st.get_text(11);
  return h;
}

std::vector<Highlight> get_highlights(AppState& state) {
  return state.db->with([&](sqlite::Database& db) {
    auto st = db.cached(fmt::format("{} ORDER BY h.created_at DESC", kSelect));
    return read_all(st);
  });
}

std::vector<Highlight> get_highlights_by_article(AppState& state, std::int64_t article_id) {
  return state.db->with([&](sqlite::Database& db) {
    auto st = db.cached(fmt::format("{} WHERE h.article_id = ?1 ORDER BY h.created_at ASC", kSelect));
    st.bind(1, article_id);
    return read_all(st);
  });
}

// An absent prefix, suffix or context is stored as its fallback text, not as NULL.
Highlight create_highlight(AppState& state, const CreateHighlightInput& in) {
  return state.db->with([&](sqlite::Database& db) {
    // The id is made here and not by the table, so the new row can be looked up by it below.
    const std::int64_t id = cv_id::next_id();
    // All nine values go in as text; the INTEGER columns' affinity stores the digits as integers.
    db.execute(
        "INSERT INTO highlights (id, article_id, text, prefix, suffix, context, color, start_offset, end_offset) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        std::to_string(id), std::to_string(in.article_id), in.text, in.prefix.value_or(""),
        in.suffix.value_or(""), in.context.value_or(""), in.color, std::to_string(in.start_offset),
        std::to_string(in.end_offset));
    // The INSERT sets no created_at and knows no titles; reading the row back through the joins
    // supplies all three.
    return db.query_row(fmt::format("{} WHERE h.id = ?1", kSelect),
                        [](const sqlite::Statement& st) { return read_highlight_row(st); }, id);
  });
}

void delete_highlight(AppState& state, std::int64_t id) {
  // An id that matches no row deletes nothing and is no error.
  state.db->with([&](sqlite::Database& db) { db.execute("DELETE FROM highlights WHERE id = ?1", id); });
}

}  // namespace cv

// The article id comes as text and is parsed to 64 bits, the offsets as JSON numbers. An id that
// does not parse throws the parser's reason before the remaining fields are read.
cv::CreateHighlightInput cv::json::Decoder<cv::CreateHighlightInput>::decode(const nlohmann::json& v) {
  Fields f(v, "CreateHighlightInput",
           {"article_id", "text", "prefix", "suffix", "context", "color", "start_offset", "end_offset"});
  cv::CreateHighlightInput in;
  auto article = cv::parse_i64(f.required<std::string>("article_id"));
  if (!article) throw DecodeError(article.error);
  in.article_id = article.value;
  in.text = f.required<std::string>("text");
  in.prefix = f.optional<std::string>("prefix");
  in.suffix = f.optional<std::string>("suffix");
  in.context = f.optional<std::string>("context");
  in.color = f.required<std::string>("color");
  in.start_offset = f.required<std::int64_t>("start_offset");
  in.end_offset = f.required<std::int64_t>("end_offset");
  return in;
}

namespace {
// Starting from an explicit array makes an empty list come out as [], where a default-constructed
// value would be null.
cv::cmd::ordered_json highlight_list(const std::vector<cv::Highlight>& list) {
  auto out = cv::cmd::ordered_json::array();
  for (const auto& h : list) out.push_back(cv::to_json(h));
  return out;
}
}  // namespace

CV_COMMAND(get_highlights) { return highlight_list(cv::get_highlights(ctx.state)); }

CV_COMMAND(get_highlights_by_article) {
  auto id = cv::parse_article_id(ctx.args.required<std::string>("articleId"));
  return highlight_list(cv::get_highlights_by_article(ctx.state, id));
}

CV_COMMAND(create_highlight) {
  // The Decoder specialisation does the conversion, so malformed input fails before anything is
  // written.
  auto input = ctx.args.required<cv::CreateHighlightInput>("input");
  return cv::to_json(cv::create_highlight(ctx.state, input));
}

CV_COMMAND(delete_highlight) {
  auto id = cv::parse_i64(ctx.args.required<std::string>("id"));
  // A fixed message replaces the parser's own reason, unlike in the decoder above.
  if (!id) throw cv::Error("Invalid highlight ID");
  cv::delete_highlight(ctx.state, id.value);
  return nullptr;
}
