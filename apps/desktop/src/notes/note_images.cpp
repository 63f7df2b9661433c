// The note's images: each one copied from the reader's cache, or downloaded, into the note's
// assets folder, and its reference rewritten to the copy.
#include "notes/obsidian.hpp"

#include <random>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "articles/article_images.hpp"
#include "articles/image_candidates.hpp"
#include "formats/error.hpp"
#include "formats/markdown.hpp"
#include "formats/text_replace.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/file_write.hpp"
#include "platform/http.hpp"
#include "platform/http_status.hpp"
#include "platform/paths.hpp"
#include "platform/user_agent.hpp"

namespace cv::obsidian {
namespace fs = std::filesystem;

void copy_cached_image(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  if (dest.native().find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
  else fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) throw Error(fmt::format("Failed to copy image: {}", ec.message()));
  LOG_INFO(kLogTarget, "Copied cached image to Obsidian: {}", paths::to_display_text(dest));
}

void download_image(const http::Client& client, const std::string& url, const fs::path& dest) {
  http::Request req;
  req.url = url;
  req.headers.emplace_back("User-Agent", http::kUserAgent);
  req.timeout = std::chrono::seconds(15);
  req.one_of_many = true;  // one of the note's images
  // The bytes go to a file beside dest as they arrive and it is renamed over dest when complete:
  // an image is never held whole in memory, and a failed download leaves nothing behind. An
  // error status's body is read and dropped. The name is the download's own, so two exports
  // of one image at once do not write into one file.
  fs::path temp = dest;
  temp += fmt::format(".{}.corvella-tmp", std::random_device{}());
  files::PendingFile file(temp, /*exclusive=*/true);
  http::Response resp;
  try {
    resp = client.send_to(req, [&](const http::Response& head, std::string_view bytes) {
      return !head.success() || file.write(bytes);
    });
  } catch (const http::Error& e) {
    if (!file.error().empty()) throw Error(fmt::format("Failed to save image: {}", file.error()));
    if (e.before_response()) throw Error(fmt::format("Failed to download image: {}", e.what()));
    throw Error(fmt::format("Failed to read image bytes: {}", e.what()));
  }
  if (!resp.success()) throw Error(fmt::format("HTTP error: {}", http::status_text(resp.status)));
  try {
    file.rename_to(dest);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to save image: {}", e.what()));
  }
  LOG_INFO(kLogTarget, "Downloaded image to Obsidian: {}", paths::to_display_text(dest));
}

// --- image step ---

namespace {

struct Match {
  std::size_t begin = 0;  // where the full text stands in the text searched
  std::string full;
  std::string alt;
  std::string src;
  std::size_t src_begin = 0, src_end = 0;  // where src is written, for a Markdown image
};

// The note's Markdown images, read as a note app reads them. alt is the description as written.
std::vector<Match> markdown_images(std::string_view text) {
  std::vector<Match> out;
  for (auto& img : markdown::markdown_images(text)) {
    Match m;
    m.begin = img.begin;
    m.full = std::string(text.substr(img.begin, img.end - img.begin));
    m.alt = std::string(img.description);
    m.src = std::move(img.destination);
    m.src_begin = img.destination_begin;
    m.src_end = img.destination_end;
    out.push_back(std::move(m));
  }
  return out;
}

// The note's raw image tags that have a source, read as the reader's rewrite reads them: the
// source of a lazy-loaded image is where its address stands. alt is the tag's alt value.
std::vector<Match> image_tags(std::string_view text) {
  std::vector<Match> out;
  ImageTagReader reader(text);
  ImageTag tag;
  while (reader.next(tag)) {
    if (tag.source < 0 || tag.address.empty()) continue;
    Match m;
    m.begin = static_cast<std::size_t>(tag.text.data() - text.data());
    m.full = std::string(tag.text);
    m.src = std::string(tag.address);
    if (const TagAttribute* alt = tag.attribute("alt")) m.alt = std::string(tag.value(*alt));
    out.push_back(std::move(m));
  }
  return out;
}

std::string debug_quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string debug_opt(const std::optional<std::string>& v) { return v ? "Some(" + debug_quoted(*v) + ")" : "None"; }

// The rewrites of one pass over the note. A match's rewritten reference stands for every match
// of the same full text, the earlier ones included, as when each success replaced all
// occurrences of its text; the note is rebuilt once at the end of the pass, so its cost is the
// note's length, not that length times the number of images.
class Rewrites {
 public:
  Rewrites(const std::string& note, const std::vector<Match>& matches) : length_(note.size()) {
    for (const auto& m : matches) ++count_[m.full];
  }

  // The reference that replaces a match's text, recorded on the first success for that text; the
  // note's length after it.
  std::size_t add(const Match& m, std::string ref) {
    auto [it, added] = refs_.try_emplace(m.full, std::move(ref));
    if (added) length_ = length_ - count_[m.full] * m.full.size() + count_[m.full] * it->second.size();
    return length_;
  }

  void apply(std::string& note, const std::vector<Match>& matches) const {
    if (refs_.empty()) return;
    std::string out;
    out.reserve(length_);
    std::size_t copied = 0;
    for (const auto& m : matches) {
      auto it = refs_.find(m.full);
      if (it == refs_.end()) continue;
      out.append(note, copied, m.begin - copied);
      out += it->second;
      copied = m.begin + m.full.size();
    }
    out.append(note, copied, std::string::npos);
    note = std::move(out);
  }

 private:
  std::size_t length_;
  std::unordered_map<std::string, std::size_t> count_;
  std::unordered_map<std::string, std::string> refs_;
};

using Rows = std::vector<ImageRow>;

// Cached copy of a row's local name, only for a plain file name that exists as a regular file.
std::optional<fs::path> cached_copy(const fs::path& images_dir, const std::optional<std::string>& local) {
  if (!local || local->empty()) return std::nullopt;
  auto file = image_file_path(images_dir, *local);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return std::nullopt;
  return file;
}

class ImageStep {
 public:
  ImageStep(const Rows& rows, const fs::path& assets_dir, AppState& state) : assets_dir_(assets_dir), state_(state) {
    for (const auto& r : rows) {
      by_url_.try_emplace(r.url, &r);
      if (r.local_path) by_stored_name_.try_emplace(*r.local_path, &r);
    }
  }

  std::string folder_name;

  // The rewritten file name, or nullopt when the reference stays as it is. An image is copied or
  // downloaded once however often the note shows it: a later match of the same source takes the
  // first one's outcome, so a page of one image repeated thousands of times makes one copy.
  std::optional<std::string> handle(const std::string& label, const std::string& src) {
    auto [outcome, first] = outcomes_.try_emplace(src);
    if (first) outcome->second = handle_once(label, src);
    else LOG_DEBUG(kLogTarget, "[process_images] {}: Same source as an earlier match", label);
    return outcome->second;
  }

 private:
  std::optional<std::string> handle_once(const std::string& label, const std::string& src) {
    if (src.starts_with("assets/")) {
      LOG_DEBUG(kLogTarget, "[process_images] {}: Skipping already processed local path", label);
      return std::nullopt;
    }
    static const RE2 asset_re(R"(\{\{asset:([^}]+)\}\})");
    static const RE2 img_re(R"(\{\{img:([^}]+)\}\})");
    std::string captured;
    if (src.starts_with("{{asset:")) {
      if (!RE2::PartialMatch(src, asset_re, &captured)) {
        LOG_DEBUG(kLogTarget, "[process_images] {}: Failed to parse {{asset:...}} pattern", label);
        return std::nullopt;
      }
      std::string file_name = sanitize_file_name(captured);
      LOG_DEBUG(kLogTarget, "[process_images] {}: Processing {{asset:...}}, local_filename={}", label, captured);
      const auto* row = first_row(by_stored_name_, captured);
      if (!row) {
        LOG_WARN(kLogTarget, "Asset not found in database: {}", captured);
        return std::nullopt;
      }
      fs::path source = state_.images_dir / *row->local_path;
      auto copy = cached_copy(state_.images_dir, row->local_path);
      LOG_DEBUG(kLogTarget, "[process_images] {}: Source path={}, exists={}", label, paths::to_display_text(source),
                copy.has_value());
      if (!copy) {
        LOG_WARN(kLogTarget, "Cached image not found: {}", paths::to_display_text(source));
        return std::nullopt;
      }
      return attempt(label, [&] { copy_cached_image(*copy, assets_dir_ / file_name); }, file_name);
    }
    if (src.starts_with("{{img:")) {
      if (!RE2::PartialMatch(src, img_re, &captured)) {
        LOG_DEBUG(kLogTarget, "[process_images] {}: Failed to parse {{img:...}} pattern", label);
        return std::nullopt;
      }
      LOG_DEBUG(kLogTarget, "[process_images] {}: Processing {{img:...}}, url={}", label, captured);
      return fetch(label, captured, "Cache missing, downloading");
    }
    if (src.starts_with("http")) {
      LOG_DEBUG(kLogTarget, "[process_images] {}: Processing http URL, img_filename={}", label, image_file_name(src));
      return fetch(label, src, "Not in cache, downloading");
    }
    LOG_DEBUG(kLogTarget, "[process_images] {}: Skipping unsupported src format: {}", label, src);
    return std::nullopt;
  }

  // The first row of an image address, or of a stored name: found in a map, not by a walk over
  // the rows, which a gallery of thousands would repeat for each of its images.
  static const ImageRow* first_row(const std::unordered_map<std::string_view, const ImageRow*>& rows,
                                   std::string_view key) {
    auto it = rows.find(key);
    return it == rows.end() ? nullptr : it->second;
  }

  template <class F>
  std::optional<std::string> attempt(const std::string& label, F&& f, const std::string& file_name) {
    try {
      f();
      return file_name;
    } catch (const Error& e) {
      LOG_WARN(kLogTarget, "[process_images] {}: Failed to process image: Err({})", label, debug_quoted(e.what()));
      return std::nullopt;
    }
  }

  // A pending or web image: copied from the reader's own cache when it has the file, else
  // downloaded.
  std::optional<std::string> fetch(const std::string& label, const std::string& url, const char* missing_text) {
    std::string file_name = image_file_name(url);
    fs::path dest = assets_dir_ / file_name;
    const auto* row = first_row(by_url_, url);
    if (row && row->local_path) {
      auto copy = cached_copy(state_.images_dir, row->local_path);
      LOG_DEBUG(kLogTarget, "[process_images] {}: Found in DB, source={}, exists={}", label,
                paths::to_display_text(state_.images_dir / *row->local_path), copy.has_value());
      if (copy) return attempt(label, [&] { copy_cached_image(*copy, dest); }, file_name);
      LOG_DEBUG(kLogTarget, "[process_images] {}: {}", label, missing_text);
    } else {
      LOG_DEBUG(kLogTarget, "[process_images] {}: Not in DB, downloading", label);
    }
    return attempt(label, [&] {
      if (!state_.http_client) throw Error("Failed to download image: no HTTP client");
      // An export the user asked for: the user's transfer class.
      download_image(*state_.http_client, url, dest);
    }, file_name);
  }

  std::unordered_map<std::string_view, const ImageRow*> by_url_, by_stored_name_;
  std::unordered_map<std::string, std::optional<std::string>> outcomes_;  // by source
  const fs::path& assets_dir_;
  AppState& state_;
};

// The web address of an image whose reference begins with a placeholder of the reader, and the
// placeholder's length: a pending image's own URL, a downloaded one's the URL of the row that
// names its file (none when no row does: the empty address). Nothing for other references.
using RowsByFile = std::unordered_map<std::string_view, const ImageRow*>;

std::optional<std::string> web_address(std::string_view ref, const RowsByFile& rows, std::size_t& length) {
  const bool pending = ref.starts_with("{{img:");
  if (!pending && !ref.starts_with("{{asset:")) return std::nullopt;
  const std::size_t prefix = pending ? 6 : 8;
  const std::size_t close = ref.find("}}", prefix);
  if (close == std::string_view::npos) return std::nullopt;
  length = close + 2;
  const std::string_view inside = ref.substr(prefix, close - prefix);
  if (pending) return std::string(inside);
  auto row = rows.find(inside);
  return row == rows.end() ? std::string() : row->second->url;
}

struct Edit {
  std::size_t begin, end;
  std::string text;
};

void apply_edits(std::string& note, const std::vector<Edit>& edits) {
  if (edits.empty()) return;
  std::string out;
  out.reserve(note.size());
  std::size_t copied = 0;
  for (const Edit& e : edits) {
    out.append(note, copied, e.begin - copied);
    out += e.text;
    copied = e.end;
  }
  out.append(note, copied, std::string::npos);
  note = std::move(out);
}

// Every image of the note still pointing at a placeholder of the reader, which no note app can
// show, points at its web address: the images no vault copy was made for.
void point_at_web_addresses(std::string& note, const Rows& rows) {
  if (note.find("{{") == std::string::npos) return;
  RowsByFile by_file;  // the first row naming each file
  for (const auto& r : rows)
    if (r.local_path && !r.local_path->empty()) by_file.try_emplace(*r.local_path, &r);
  std::vector<Edit> edits;
  for (const Match& m : markdown_images(note)) {
    std::size_t length = 0;
    auto url = web_address(m.src, by_file, length);
    if (!url || length != m.src.size()) continue;
    // Whether the image stands in a table cell is not known here; a `|` escaped as in a cell
    // reads back as itself outside one too.
    edits.push_back({m.src_begin, m.src_end, markdown::link_destination(*url, /*in_cell=*/true)});
  }
  apply_edits(note, edits);
  edits.clear();
  ImageTagReader reader(note);
  ImageTag tag;
  while (reader.next(tag)) {
    if (tag.source < 0 || tag.source != tag.src) continue;
    std::size_t length = 0;
    auto url = web_address(tag.address, by_file, length);
    if (!url || length != tag.address.size()) continue;
    text::replace_all(*url, "\"", "&quot;");
    text::replace_all(*url, "|", "&#124;");  // a table row is split at every bare one
    const std::size_t at = static_cast<std::size_t>(tag.text.data() - note.data());
    edits.push_back({at, at + tag.text.size(), with_source(tag, *url)});
  }
  apply_edits(note, edits);
}

}  // namespace

void point_images_at_web_addresses(std::string& note, std::int64_t article_id, AppState& state) {
  if (note.find("{{") == std::string::npos) return;
  Rows rows;
  try {
    rows = state.db->with([&](sqlite::Database& db) { return read_article_image_rows(db, article_id); });
  } catch (const Error& e) {
    // Pending images still have their own addresses.
    LOG_WARN(kLogTarget, "Failed to read the images of article {}: {}", article_id, e.what());
  }
  point_at_web_addresses(note, rows);
}

void process_images(std::string& note, std::int64_t article_id, const fs::path& assets_dir, AppState& state) {
  LOG_DEBUG(kLogTarget, "[process_images] Starting image processing for article_id={}, content_length={}", article_id,
            note.size());
  LOG_DEBUG(kLogTarget, "[process_images] Content preview (first 500 chars): {}", utf8::first_chars(note, 500));

  Rows rows = state.db->with([&](sqlite::Database& db) { return read_article_image_rows(db, article_id); });
  LOG_DEBUG(kLogTarget, "[process_images] Found {} assets in database", rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    LOG_DEBUG(kLogTarget, "[process_images] Asset {}: url={}, local_path={}", i, rows[i].url, debug_opt(rows[i].local_path));

  std::error_code ec;
  if (assets_dir.native().find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
  else fs::create_directories(assets_dir, ec);
  if (ec) throw Error(fmt::format("Failed to create assets directory: {}", ec.message()));

  ImageStep step(rows, assets_dir, state);
  std::string folder = assets_dir.filename().empty() ? "assets" : paths::to_display_text(assets_dir.filename());
  LOG_DEBUG(kLogTarget, "[process_images] Assets folder name: {}", folder);
  LOG_DEBUG(kLogTarget, "[process_images] Assets directory: {}", paths::to_display_text(assets_dir));
  auto rewritten = [&](const std::string& alt, const std::string& file_name) {
    return fmt::format("![{}](<assets/{}/{}>)", alt, folder, file_name);
  };

  auto md_matches = markdown_images(note);
  LOG_DEBUG(kLogTarget, "[process_images] Found {} Markdown ![...](...) patterns", md_matches.size());
  Rewrites md_rewrites(note, md_matches);
  for (std::size_t i = 0; i < md_matches.size(); ++i) {
    const auto& m = md_matches[i];
    std::string label = fmt::format("Match {}", i);
    LOG_DEBUG(kLogTarget, "[process_images] Match {}: full_match={}, alt_text={}, src={}", i, m.full, m.alt, m.src);
    if (auto file = step.handle(label, m.src)) {
      std::string ref = rewritten(m.alt, *file);
      LOG_DEBUG(kLogTarget, "[process_images] Match {}: Replacing '{}' with: {}", i, m.full, ref);
      std::size_t length = md_rewrites.add(m, std::move(ref));
      LOG_DEBUG(kLogTarget, "[process_images] Match {}: Content length after replace: {}", i, length);
    }
  }
  md_rewrites.apply(note, md_matches);
  LOG_DEBUG(kLogTarget, "[process_images] Finished Markdown processing, content_length={}", note.size());

  auto tags = image_tags(note);
  LOG_DEBUG(kLogTarget, "[process_images] Found {} HTML <img> tags", tags.size());
  Rewrites tag_rewrites(note, tags);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto& m = tags[i];
    std::string label = fmt::format("HTML img {}", i);
    LOG_DEBUG(kLogTarget, "[process_images] HTML img {}: full_tag={}, src={}", i, m.full, m.src);
    if (m.src.starts_with("assets/")) {
      LOG_DEBUG(kLogTarget, "[process_images] HTML img {}: Skipping already processed local path", i);
      continue;
    }
    std::string alt = m.alt.empty() ? "image" : markdown::image_description(m.alt);
    LOG_DEBUG(kLogTarget, "[process_images] HTML img {}: alt_text={}", i, alt);
    if (auto file = step.handle(label, m.src)) {
      std::string ref = rewritten(alt, *file);
      LOG_DEBUG(kLogTarget, "[process_images] HTML img {}: Replacing '{}' with: {}", i, m.full, ref);
      tag_rewrites.add(m, std::move(ref));
    }
  }
  tag_rewrites.apply(note, tags);
  point_at_web_addresses(note, rows);
  LOG_DEBUG(kLogTarget, "[process_images] Finished image processing, final content_length={}", note.size());
}

}  // namespace cv::obsidian
