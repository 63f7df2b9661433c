#include "feeds/opml.hpp"

#include <filesystem>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "cv_id/cv_id.hpp"
#include "feeds/import_fetch.hpp"
#include "feeds/rss.hpp"
#include "formats/ascii_text.hpp"
#include "formats/error.hpp"
#include "formats/time_text.hpp"
#include "formats/utf8.hpp"
#include "formats/xml_markup.hpp"
#include "logging/logging.hpp"
#include "platform/file_write.hpp"
#include "platform/paths.hpp"
#include "platform/quitting.hpp"
#include "platform/runtime.hpp"
#include "platform/shared_commits.hpp"
#include "platform/shell.hpp"

namespace cv::opml {
namespace {

// A small pull reader for the XML that OPML files come as. It checks what must hold for the
// structure to be trusted (tags closed in order, markup terminated) and is lenient about the
// rest, because exported lists from other readers are often sloppy: text content is never
// looked at, and an attribute it cannot read is skipped rather than fatal. Only the five
// predefined entities and character references are expanded; nothing is fetched or declared.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  struct Attribute {
    std::string_view name;
    std::string value;
    bool readable;  // false: unquoted value, missing value, or a name already seen
  };
  struct Tag {
    std::string_view name;
    std::vector<Attribute> attributes;
  };

  // Advances to the next start or empty-element tag; false at the end of the text.
  bool next_start_tag(Tag& tag) {
    for (;;) {
      std::size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) {
        pos_ = s_.size();
        return false;
      }
      pos_ = lt;
      std::string_view rest = s_.substr(pos_);
      if (rest.starts_with("<?")) {
        skip_past("?>", "processing instruction");
      } else if (rest.starts_with("<!--")) {
        skip_past("-->", "comment");
      } else if (rest.starts_with("<![CDATA[")) {
        skip_past("]]>", "CDATA section");
      } else if (rest.starts_with("<!")) {
        skip_declaration();
      } else if (rest.starts_with("</")) {
        read_end_tag();
      } else {
        bool empty = read_start_tag(tag);
        if (!empty) open_.push_back(tag.name);
        return true;
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw Error(fmt::format("{} at byte {}", what, pos_));
  }

  static bool ends_name(char c) { return ascii::is_xml_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

  void skip_space() {
    while (pos_ < s_.size() && ascii::is_xml_space(s_[pos_])) ++pos_;
  }

  void skip_past(std::string_view terminator, const char* what) {
    std::size_t end = s_.find(terminator, pos_ + 2);
    if (end == std::string_view::npos) fail(fmt::format("unterminated {}", what));
    pos_ = end + terminator.size();
  }

  // <!DOCTYPE ...> with an optional internal subset in brackets.
  void skip_declaration() {
    std::size_t end = xml_markup::doctype_end(s_, pos_);
    if (end == std::string_view::npos) fail("unterminated declaration");
    pos_ = end;
  }

  std::string_view read_name() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && !ends_name(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  void read_end_tag() {
    pos_ += 2;
    std::size_t tag_start = pos_ - 2;
    std::string_view name = read_name();
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '>') {
      pos_ = tag_start;
      fail("malformed end tag");
    }
    ++pos_;
    if (open_.empty()) {
      pos_ = tag_start;
      fail(fmt::format("unexpected end tag </{}>", name));
    }
    if (open_.back() != name) {
      pos_ = tag_start;
      fail(fmt::format("mismatched end tag: expected </{}>, found </{}>", open_.back(), name));
    }
    open_.pop_back();
  }

  // Reads "<name attrs ... >" or "... />"; returns true for an empty-element tag.
  bool read_start_tag(Tag& tag) {
    std::size_t tag_start = pos_;
    ++pos_;
    tag.name = read_name();
    tag.attributes.clear();
    if (tag.name.empty()) fail("invalid tag name");
    std::unordered_set<std::string_view> names;  // filled only for a tag of many attributes
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) {
        pos_ = tag_start;
        fail(fmt::format("unterminated tag <{}>", tag.name));
      }
      char c = s_[pos_];
      if (c == '>') {
        ++pos_;
        return false;
      }
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
        pos_ += 2;
        return true;
      }
      if (c == '<') fail(fmt::format("unterminated tag <{}>", tag.name));
      read_attribute(tag, names);
    }
  }

  // True when the tag already carries an attribute of this name. The few attributes of a real
  // outline are quickest to look back over; past kLookBack a set of the names keeps a tag of a
  // hundred thousand attributes linear.
  static constexpr std::size_t kLookBack = 16;
  static bool repeated(const Tag& tag, std::unordered_set<std::string_view>& names, std::string_view name) {
    if (tag.attributes.size() < kLookBack) {
      for (const auto& seen : tag.attributes)
        if (seen.name == name) return true;
      return false;
    }
    if (names.empty())
      for (const auto& seen : tag.attributes) names.insert(seen.name);
    return !names.insert(name).second;
  }

  void read_attribute(Tag& tag, std::unordered_set<std::string_view>& names) {
    Attribute attr{read_name(), {}, true};
    if (attr.name.empty()) {
      // A stray '=' or '/': step over it.
      ++pos_;
      return;
    }
    if (repeated(tag, names, attr.name)) attr.readable = false;
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '=') {
      attr.readable = false;
      tag.attributes.push_back(std::move(attr));
      return;
    }
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      char quote = s_[pos_];
      std::size_t end = s_.find(quote, pos_ + 1);
      if (end == std::string_view::npos) fail(fmt::format("unterminated attribute value in <{}>", tag.name));
      if (attr.readable) attr.value = unescape(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
    } else {
      // Unquoted value: skip up to the next blank or the end of the tag.
      attr.readable = false;
      while (pos_ < s_.size() && !ascii::is_xml_space(s_[pos_]) && s_[pos_] != '>' &&
             !(s_[pos_] == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>'))
        ++pos_;
    }
    tag.attributes.push_back(std::move(attr));
  }

  // Character reference body ("#65", "#x41") to a code point, or nothing when it names no
  // character XML allows.
  static std::optional<std::uint32_t> char_ref(std::string_view body) {
    if (body.size() < 2 || body[0] != '#') return std::nullopt;
    bool hex = body[1] == 'x';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t cp = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                   (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return std::nullopt;
    return cp;
  }

  // Expands the predefined entities and character references. An ampersand that starts neither
  // (a bare "&" in a hand-written URL, or an HTML entity such as "&nbsp;") is kept as written,
  // so nothing of the value is lost.
  static std::string unescape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size();) {
      if (v[i] != '&') {
        out += v[i++];
        continue;
      }
      std::size_t semi = v.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 12) {
        std::string_view body = v.substr(i + 1, semi - i - 1);
        const char* rep = body == "amp"    ? "&"
                          : body == "lt"   ? "<"
                          : body == "gt"   ? ">"
                          : body == "quot" ? "\""
                          : body == "apos" ? "'"
                                           : nullptr;
        if (rep) {
          out += rep;
          i = semi + 1;
          continue;
        }
        if (auto cp = char_ref(body)) {
          utf8::append(out, *cp);
          i = semi + 1;
          continue;
        }
      }
      out += v[i++];
    }
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

}  // namespace

std::vector<OpmlOutline> parse_opml(std::string_view text) {
  LOG_DEBUG(kLogTarget, "[OPML] Starting to parse OPML content, length: {}", text.size());
  std::vector<OpmlOutline> feeds;
  try {
    Reader reader(text);
    Reader::Tag tag;
    while (reader.next_start_tag(tag)) {
      if (tag.name != "outline") continue;
      std::optional<std::string> title, xml_url, html_url;
      for (auto& attr : tag.attributes) {
        if (!attr.readable) continue;
        if (attr.name == "text") title = std::move(attr.value);
        else if (attr.name == "title") { if (!title) title = std::move(attr.value); }
        else if (attr.name == "xmlUrl") xml_url = std::move(attr.value);
        else if (attr.name == "htmlUrl") html_url = std::move(attr.value);
      }
      // An address of nothing but blanks cannot be fetched or told apart: not a feed.
      if (!xml_url || xml_url->find_first_not_of(" \t\r\n") == std::string::npos) continue;
      feeds.push_back({title ? std::move(*title) : std::string("Untitled"), std::move(*xml_url),
                       std::move(html_url)});
    }
  } catch (const Error& e) {
    LOG_ERROR(kLogTarget, "[OPML] XML parse error: {}", e.what());
    throw Error(fmt::format("XML parse error: {}", e.what()));
  }
  LOG_DEBUG(kLogTarget, "[OPML] Successfully parsed {} feeds from OPML", feeds.size());
  return feeds;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass gives the same text as the five ordered replacements, since only '&' can be
  // produced by a replacement and it is handled first.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // No XML document may hold the other control characters, not even as references: a title
      // renamed with one would make the whole export unreadable. Tab and line breaks stay.
      case '\t': case '\n': case '\r': out += c; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

std::vector<OpmlFeedRow> read_opml_feed_row(sqlite::Statement& st) {
  std::vector<OpmlFeedRow> rows;
  while (st.step()) rows.push_back({st.get_text(0), st.get_text(1), st.get_opt_text(2)});
  return rows;
}

std::string write_opml_document(const std::vector<OpmlFeedRow>& rows, std::string_view date_created) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<opml version=\"2.0\">\n";
  out += "  <head>\n";
  out += "    <title>Corvella Subscriptions</title>\n";
  out += fmt::format("    <dateCreated>{}</dateCreated>\n", date_created);
  out += "  </head>\n";
  out += "  <body>\n";
  for (const auto& row : rows) {
    std::string title = escape_xml(row.title);
    out += fmt::format("    <outline type=\"rss\" text=\"{}\" title=\"{}\" xmlUrl=\"{}\" htmlUrl=\"{}\" />\n",
                       title, title, escape_xml(row.url), escape_xml(row.site_url.value_or("")));
  }
  out += "  </body>\n";
  out += "</opml>";
  return out;
}

GeneratedOpml generate_opml(Db& db) {
  return db.with([](sqlite::Database& conn) {
    auto st = conn.cached("SELECT title, url, site_url\nFROM feeds\nORDER BY title");
    auto rows = read_opml_feed_row(st);
    return GeneratedOpml{write_opml_document(rows, timetext::now_local_rfc2822()), rows.size()};
  });
}

namespace {

// Outlines checked and inserted under one hold of the lock and one commit: few enough that the
// window's commands wait for one batch at most, enough that a commit's disk sync serves many rows.
constexpr std::size_t kInsertBatch = 256;

struct InsertOutcome {
  enum Kind { Added, Failed, Skipped, Invalid } kind;
  std::string name;
  std::string error;  // Failed: the database error; Skipped, Invalid: why
  std::int64_t id = 0;
};

// Checks and inserts one batch of outlines, each insertion before the next outline's check, so an
// address repeated in the document is added once. A failure, of a check or an insertion, that
// rolled back the shared transaction ends the batch: it is then run again without one.
std::vector<InsertOutcome> insert_outlines(sqlite::Database& db, std::span<const OpmlOutline> outlines) {
  std::vector<InsertOutcome> out;
  const bool shared = db.in_transaction();
  for (const auto& o : outlines) {
    std::string name = fmt::format("{} ({})", o.title, o.xml_url);
    // A file:, gopher: or javascript: outline is never a feed this program could fetch.
    if (!http::allowed_scheme(o.xml_url)) {
      out.push_back({InsertOutcome::Invalid, std::move(name), "not an http or https address"});
      continue;
    }
    if (http::holds_nul(o.xml_url)) {
      out.push_back({InsertOutcome::Invalid, std::move(name), "invalid URL"});
      continue;
    }
    bool exists = false;
    try {
      auto st = db.cached("SELECT 1 FROM feeds WHERE url = ?1 LIMIT 1");
      st.bind(1, o.xml_url);
      exists = st.step();
    } catch (const Error&) {
      // A failed check counts as "not there", unless it took the shared transaction with it:
      // an insertion now would be committed on its own, outside the batch, and the batch's
      // rerun would then find its own feeds "already exists".
      if (shared && !db.in_transaction()) return out;
      exists = false;
    }
    if (exists) {
      out.push_back({InsertOutcome::Skipped, std::move(name), "already exists"});
      continue;
    }
    std::int64_t id = cv_id::next_id();
    try {
      db.execute("INSERT INTO feeds (id, title, url, site_url) VALUES (?1, ?2, ?3, ?4)", id, o.title, o.xml_url,
                 o.html_url.value_or(""));
    } catch (const Error& e) {
      if (shared && !db.in_transaction()) return out;
      LOG_ERROR(kLogTarget, "[OPML] Failed to insert feed {}: {}", http::redact_url(o.xml_url), e.what());
      out.push_back({InsertOutcome::Failed, std::move(name), e.what()});
      continue;
    }
    LOG_DEBUG(kLogTarget, "[OPML] Inserted feed: {} (id: {})", o.title, id);
    out.push_back({InsertOutcome::Added, std::move(name), {}, id});
  }
  return out;
}

}  // namespace

ImportResult import_opml(AppState& state, std::string_view content) {
  auto outlines = parse_opml(content);
  // A site address with a NUL is no address either: the feed's own link stands instead.
  for (auto& o : outlines)
    if (o.html_url && http::holds_nul(*o.html_url)) o.html_url.reset();
  LOG_INFO(kLogTarget, "[OPML] Starting import of {} feeds", outlines.size());
  ImportResult result;
  std::vector<ImportWorkItem> items;
  auto ended = std::make_shared<std::atomic<std::size_t>>(0);
  auto commits = std::make_shared<SharedCommits>(*state.db);
  // The lock is released between batches, so the window's commands are not held up by a long list.
  for (std::size_t from = 0; from < outlines.size(); from += kInsertBatch) {
    // Quitting waits for running work only briefly: stop between batches, with what is inserted
    // kept, rather than be cut off by the forced exit.
    if (rt::quitting()) {
      LOG_INFO(kLogTarget, "[OPML] Import stopped after {} of {} feeds: the program is quitting", from,
               outlines.size());
      throw Error(rt::kQuitting);
    }
    std::span<const OpmlOutline> batch(outlines.data() + from, std::min(kInsertBatch, outlines.size() - from));
    std::vector<InsertOutcome> outcomes;
    commits->run([&](sqlite::Database& db) { outcomes = insert_outlines(db, batch); });
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      auto& r = outcomes[i];
      const OpmlOutline& o = batch[i];
      if (r.kind == InsertOutcome::Skipped) {
        result.skipped.push_back(r.name + " - " + r.error);
      } else if (r.kind == InsertOutcome::Invalid) {
        result.invalid.push_back(r.name + " - " + r.error);
      } else if (r.kind == InsertOutcome::Failed) {
        result.failed.emplace_back(std::move(r.name), std::move(r.error));
      } else {
        result.added.push_back(std::move(r.name));
        items.push_back({o.title, o.xml_url, o.html_url, r.id, outlines.size(), ended, commits});
      }
    }
  }
  LOG_DEBUG(kLogTarget, "[OPML] Batch inserted {} feeds, starting async fetch for {} feeds", result.added.size(),
            items.size());

  if (!items.empty()) {
    if (!state.http_client) throw Error("HTTP client is not available");
    for (auto& end : fetch_all(state, items)) {
      const auto& outcome = end.outcome;
      if (outcome.error && !rt::quitting())
        LOG_WARN(kLogTarget, "[OPML] Failed to fetch articles for {}: {}", http::redact_url(outcome.url), *outcome.error);
      // A feed whose articles, or whose error, could not be stored would otherwise end the import
      // with nothing to show for it: the reply names it.
      if (end.unstored)
        result.failed.emplace_back(fmt::format("{} ({})", outcome.title, outcome.url), *end.unstored);
    }
  }
  LOG_INFO(kLogTarget, "[OPML] Import complete: {} added, {} failed, {} skipped", result.added.size(),
           result.failed.size(), result.skipped.size());
  if (!result.invalid.empty())
    LOG_INFO(kLogTarget, "[OPML] {} outlines were left out: their addresses are no web addresses",
             result.invalid.size());
  return result;
}

}  // namespace cv::opml

namespace cv::json {
template <>
struct Decoder<opml::ImportInput> {
  static opml::ImportInput decode(const nlohmann::json& v) {
    Fields f(v, "ImportInput", {"content"});
    return {f.required<std::string>("content")};
  }
};
}  // namespace cv::json

namespace cv {

CV_COMMAND(import_opml) {
  auto input = ctx.args.required<opml::ImportInput>("input");
  auto result = opml::import_opml(ctx.state, input.content);
  cmd::ordered_json out;
  out["added"] = result.added;
  out["failed"] = nlohmann::ordered_json::array();
  for (const auto& [name, error] : result.failed) out["failed"].push_back({name, error});
  out["skipped"] = result.skipped;
  out["invalid"] = result.invalid;
  return out;
}

CV_COMMAND(export_opml) {
  auto doc = opml::generate_opml(*ctx.state.db);
  cmd::ordered_json out;
  out["content"] = doc.content;
  out["count"] = doc.count;
  return out;
}

CV_COMMAND(export_opml_to_file) {
  using opml::kLogTarget;
  auto doc = opml::generate_opml(*ctx.state.db);
  if (!ctx.state.shell) throw Error("Dialog channel error: no dialog service");
  DialogOptions options;
  options.default_name = "rss-feeds.opml";
  options.filters.push_back({"OPML files", {"opml", "xml"}});
  auto chosen = ctx.state.shell->save_file(options);
  cmd::ordered_json out;
  if (!chosen) {
    LOG_DEBUG(kLogTarget, "[OPML] Export cancelled by user");
    out["path"] = nullptr;
    out["count"] = doc.count;
    return out;
  }
  std::string path_text = paths::to_display_text(*chosen);
  auto write = [&] { files::write_replacing(*chosen, doc.content); };
  try {
    if (ctx.state.runtime) ctx.state.runtime->blocking(write);
    else write();
  } catch (const Error& e) {
    LOG_ERROR(kLogTarget, "[OPML] Failed to write file: {}", e.what());
    throw Error(fmt::format("Failed to write file: {}", e.what()));
  }
  LOG_DEBUG(kLogTarget, "[OPML] Exported {} feeds to file: {}", doc.count, path_text);
  out["path"] = path_text;
  out["count"] = doc.count;
  return out;
}

}  // namespace cv
