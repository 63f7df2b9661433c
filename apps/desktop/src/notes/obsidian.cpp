#include "notes/obsidian.hpp"

#include <ctime>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "app/commands.hpp"
#include "app/settings_store.hpp"
#include "articles/article_images.hpp"
#include "formats/error.hpp"
#include "formats/id_text.hpp"
#include "formats/markdown.hpp"
#include "formats/siphash.hpp"
#include "formats/time_text.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/file_write.hpp"
#include "platform/http.hpp"
#include "platform/http_status.hpp"
#include "platform/page_room.hpp"
#include "platform/paths.hpp"
#include "platform/user_agent.hpp"

namespace cv::obsidian {
namespace fs = std::filesystem;

// Where the record is stored: one JSON text in the settings table.
constexpr const char* kSettingsCategory = "obsidian";
constexpr const char* kSettingsKey = "settings";

const char* const kDefaultNoteTemplate =
    "---\n"
    "title: {{title}}\n"
    "source: {{url}}\n"
    "author: {{author}}\n"
    "date: {{date}}\n"
    "tags: [rss-clipping]\n"
    "feed: {{feed_title}}\n"
    "---\n"
    "\n"
    "{{content}}\n"
    "\n"
    "---\n"
    "\n"
    "## \xF0\x9F\x92\xAD \xE6\x83\xB3\xE6\xB3\x95\n"
    "\n"
    "<!-- \xE5\x9C\xA8\xE8\xBF\x99\xE9\x87\x8C\xE6\xB7\xBB\xE5\x8A\xA0\xE4\xBD\xA0\xE7\x9A\x84\xE6\x83\xB3\xE6\xB3\x95 -->\n";

ObsidianSettings ObsidianSettings::defaults() {
  ObsidianSettings s;
  s.template_text = kDefaultNoteTemplate;
  return s;
}

nlohmann::ordered_json to_json(const ObsidianSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["vault_path"] = s.vault_path;
  j["default_folder"] = s.default_folder;
  j["template"] = s.template_text;
  j["filename_template"] = s.filename_template;
  j["include_images"] = s.include_images;
  j["open_after_save"] = s.open_after_save;
  return j;
}

namespace {

// " at line L column C" of a byte offset (1-based line, column counted in bytes from 1).
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}

// Offset just past the last non-blank byte: where a reader that has taken in the whole value
// reports what the record lacks.
std::size_t end_offset(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t'))
    --end;
  return end;
}

ObsidianSettings parse_stored_settings(std::string_view text) {
  try {
    auto probe = nlohmann::json::parse(text);
    (void)probe;
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann's text carries its own "[json.exception...] parse error at ...: " frame.
    std::string what = e.what();
    std::size_t colon = what.find(": ");
    std::string desc = colon == std::string::npos ? what : what.substr(colon + 2);
    throw Error(desc + position_text(text, e.byte == 0 ? 0 : e.byte - 1));
  }
  try {
    return json::decode<ObsidianSettings>(json::parse_strict(text));
  } catch (const json::DecodeError& e) {
    throw Error(std::string(e.what()) + position_text(text, end_offset(text)));
  }
}

}  // namespace

ObsidianSettings load_obsidian_settings(Db& db) {
  return db.with([](sqlite::Database& conn) {
    const std::optional<std::string> stored = cv::settings::get_setting(conn, kSettingsCategory, kSettingsKey);
    if (!stored) return ObsidianSettings::defaults();
    return parse_stored_settings(*stored);
  });
}

// --- rendering ---

namespace {

std::string lower_unicode(std::string_view text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return lower;
}

// Alphabetic, or a number of any kind (Nd, Nl, No).
bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  int8_t type = u_charType(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

}  // namespace

std::string slugify(std::string_view title) {
  std::string lower = lower_unicode(title);
  std::string slug;
  bool gap = false;
  const auto* p = reinterpret_cast<const uint8_t*>(lower.data());
  int32_t n = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!is_alphanumeric(c)) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug += '-';
    gap = false;
    slug.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return slug;
}

TemplateVars build_template_vars(const ExportArticle& a, std::string markdown,
                                 std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  // The article's content goes last, so placeholder-like text inside an article is never
  // expanded.
  return {
      {"title", a.title},
      {"url", a.url},
      {"author", a.author.value_or("")},
      {"published_at", a.published_at.value_or("")},
      {"date", date},
      {"datetime", timetext::to_rfc3339_local(now)},
      {"summary", a.summary.value_or("")},
      {"feed_title", a.feed_title},
      {"feed_url", a.feed_url},
      {"slug", slugify(a.title)},
      {"content", std::move(markdown)},
  };
}

std::string render_template(std::string_view tmpl, const TemplateVars& vars) {
  std::string text(tmpl);
  for (const auto& [key, value] : vars) {
    std::string placeholder = "{{" + key + "}}";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      std::size_t hit = text.find(placeholder, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += value;
      pos = hit + placeholder.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string sanitize_file_name(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced)
    if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|')
      c = '-';
  std::string out;
  out.reserve(replaced.size());
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    out += replaced[i];
    if (replaced[i] == '-' && i + 1 < replaced.size() && replaced[i + 1] == '-') ++i;
  }
  return out;
}

std::string build_file_name(std::string_view filename_template, const TemplateVars& vars) {
  std::string name = sanitize_file_name(render_template(filename_template, vars));
  std::string stem(utf8::cut(name, 100));
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  return stem;
}

// --- image files ---

std::string image_file_name(std::string_view url) {
  std::string message(url);
  message += '\xFF';
  std::string name = fmt::format("{:x}.", siphash13(message));

  std::string_view piece = url;
  if (auto dot = url.rfind('.'); dot != std::string_view::npos) piece = url.substr(dot + 1);
  if (auto q = piece.find('?'); q != std::string_view::npos) piece = piece.substr(0, q);
  bool ok = piece.size() <= 5;
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  int32_t n = static_cast<int32_t>(piece.size());
  for (int32_t i = 0; ok && i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    ok = is_alphanumeric(c);
  }
  return name + (ok ? lower_unicode(piece) : std::string("jpg"));
}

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
  std::string full;
  std::string alt;
  std::string src;
  std::string before;  // img tags: attributes before and after src
  std::string after;
};

std::vector<Match> find_all(const RE2& re, std::string_view text, bool tag) {
  std::vector<Match> out;
  re2::StringPiece groups[4];
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    Match m;
    m.full = std::string(groups[0]);
    if (tag) {
      m.before = std::string(groups[1]);
      m.src = std::string(groups[2]);
      m.after = std::string(groups[3]);
    } else {
      m.alt = std::string(groups[1]);
      m.src = std::string(groups[2]);
    }
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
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

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;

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
  ImageStep(const Rows& rows, const fs::path& assets_dir, AppState& state)
      : rows_(rows), assets_dir_(assets_dir), state_(state) {}

  std::string folder_name;

  // The rewritten file name, or nullopt when the reference stays as it is.
  std::optional<std::string> handle(const std::string& label, const std::string& src) {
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
      const auto* row = find_row([&](const auto& r) { return r.second && *r.second == captured; });
      if (!row) {
        LOG_WARN(kLogTarget, "Asset not found in database: {}", captured);
        return std::nullopt;
      }
      fs::path source = state_.images_dir / *row->second;
      auto copy = cached_copy(state_.images_dir, row->second);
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

 private:
  template <class P>
  const Rows::value_type* find_row(P pred) const {
    for (const auto& r : rows_)
      if (pred(r)) return &r;
    return nullptr;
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
    const auto* row = find_row([&](const auto& r) { return r.first == url; });
    if (row && row->second) {
      auto copy = cached_copy(state_.images_dir, row->second);
      LOG_DEBUG(kLogTarget, "[process_images] {}: Found in DB, source={}, exists={}", label,
                paths::to_display_text(state_.images_dir / *row->second), copy.has_value());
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

  const Rows& rows_;
  const fs::path& assets_dir_;
  AppState& state_;
};

}  // namespace

void process_images(std::string& note, std::int64_t article_id, const fs::path& assets_dir, AppState& state) {
  LOG_DEBUG(kLogTarget, "[process_images] Starting image processing for article_id={}, content_length={}", article_id,
            note.size());
  LOG_DEBUG(kLogTarget, "[process_images] Content preview (first 500 chars): {}", utf8::first_chars(note, 500));

  Rows rows = state.db->with([&](sqlite::Database& db) {
    auto st = db.prepare("SELECT url, local_path FROM article_assets WHERE article_id = ?1 AND type = 'image'");
    st.bind(1, article_id);
    Rows out;
    while (st.step()) out.emplace_back(st.get_text(0), st.get_opt_text(1));
    return out;
  });
  LOG_DEBUG(kLogTarget, "[process_images] Found {} assets in database", rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    LOG_DEBUG(kLogTarget, "[process_images] Asset {}: url={}, local_path={}", i, rows[i].first, debug_opt(rows[i].second));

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

  static const RE2 md_re(R"(!\[([^\]]*)\]\(([^\)]+)\))");
  auto md_matches = find_all(md_re, note, false);
  LOG_DEBUG(kLogTarget, "[process_images] Found {} Markdown ![...](...) patterns", md_matches.size());
  for (std::size_t i = 0; i < md_matches.size(); ++i) {
    const auto& m = md_matches[i];
    std::string label = fmt::format("Match {}", i);
    LOG_DEBUG(kLogTarget, "[process_images] Match {}: full_match={}, alt_text={}, src={}", i, m.full, m.alt, m.src);
    if (auto file = step.handle(label, m.src)) {
      std::string ref = rewritten(m.alt, *file);
      LOG_DEBUG(kLogTarget, "[process_images] Match {}: Replacing '{}' with: {}", i, m.full, ref);
      note = replace_all(note, m.full, ref);
      LOG_DEBUG(kLogTarget, "[process_images] Match {}: Content length after replace: {}", i, note.size());
    }
  }
  LOG_DEBUG(kLogTarget, "[process_images] Finished Markdown processing, content_length={}", note.size());

  static const RE2 tag_re(R"re(<img([^>]*?)src=["']([^"']+)["']([^>]*)/?>)re");
  static const RE2 alt_re(R"re(alt=["']([^"']*)["'])re");
  auto tags = find_all(tag_re, note, true);
  LOG_DEBUG(kLogTarget, "[process_images] Found {} HTML <img> tags", tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto& m = tags[i];
    std::string label = fmt::format("HTML img {}", i);
    LOG_DEBUG(kLogTarget, "[process_images] HTML img {}: full_tag={}, src={}", i, m.full, m.src);
    if (m.src.starts_with("assets/")) {
      LOG_DEBUG(kLogTarget, "[process_images] HTML img {}: Skipping already processed local path", i);
      continue;
    }
    std::string alt;
    RE2::PartialMatch(m.before + m.after, alt_re, &alt);
    if (alt.empty()) alt = "image";
    LOG_DEBUG(kLogTarget, "[process_images] HTML img {}: alt_text={}", i, alt);
    if (auto file = step.handle(label, m.src)) {
      std::string ref = rewritten(alt, *file);
      LOG_DEBUG(kLogTarget, "[process_images] HTML img {}: Replacing '{}' with: {}", i, m.full, ref);
      note = replace_all(note, m.full, ref);
    }
  }
  LOG_DEBUG(kLogTarget, "[process_images] Finished image processing, final content_length={}", note.size());
}

}  // namespace cv::obsidian

namespace cv::json {

obsidian::ObsidianSettings Decoder<obsidian::ObsidianSettings>::decode(const nlohmann::json& v) {
  Fields f(v, "ObsidianSettings",
           {"enabled", "vault_path", "default_folder", "template", "filename_template", "include_images",
            "open_after_save"});
  obsidian::ObsidianSettings s;
  s.enabled = f.required<bool>("enabled");
  s.vault_path = f.required<std::string>("vault_path");
  s.default_folder = f.required<std::string>("default_folder");
  s.template_text = f.required<std::string>("template");
  s.filename_template = f.required<std::string>("filename_template");
  s.include_images = f.required<bool>("include_images");
  s.open_after_save = f.required<bool>("open_after_save");
  return s;
}

obsidian::ExportOptions Decoder<obsidian::ExportOptions>::decode(const nlohmann::json& v) {
  Fields f(v, "ExportOptions", {"folder", "template"});
  return {f.optional<std::string>("folder"), f.optional<std::string>("template")};
}

}  // namespace cv::json

namespace cv {

CV_COMMAND(get_obsidian_settings) { return obsidian::to_json(obsidian::load_obsidian_settings(*ctx.state.db)); }

CV_COMMAND(update_obsidian_settings) {
  auto settings = ctx.args.required<obsidian::ObsidianSettings>("settings");
  std::string text = obsidian::to_json(settings).dump();
  ctx.state.db->with([&](sqlite::Database& db) {
    cv::settings::set_setting(db, obsidian::kSettingsCategory, obsidian::kSettingsKey, text);
    LOG_INFO(obsidian::kLogTarget, "Updated Obsidian settings");
  });
  return nullptr;
}

CV_COMMAND(export_article_to_obsidian) {
  using namespace obsidian;
  namespace fs = std::filesystem;
  auto id_text = ctx.args.required<std::string>("articleId");
  auto options = ctx.args.optional<ExportOptions>("options").value_or(ExportOptions{});
  ParsedId parsed = parse_i64(id_text);
  if (!parsed) throw Error(fmt::format("Invalid article ID: {}", parsed.error));
  std::int64_t id = parsed.value;

  ExportArticle article = ctx.state.db->with([&](sqlite::Database& db) {
    return db.query_row(
        "SELECT a.id, a.title, a.url, a.author, a.published_at, a.content_html, a.summary, "
        "COALESCE(f.custom_title, f.title) as feed_title, f.url as feed_url "
        "FROM articles a JOIN feeds f ON a.feed_id = f.id WHERE a.id = ?1",
        [](sqlite::Statement& st) {
          return ExportArticle{st.get_int64(0),    st.get_text(1),     st.get_text(2),
                               st.get_opt_text(3), st.get_opt_text(4), st.get_opt_text(5),
                               st.get_opt_text(6), st.get_text(7),     st.get_text(8)};
        },
        id);
  });

  ObsidianSettings settings = load_obsidian_settings(*ctx.state.db);
  if (!settings.enabled) throw Error("Obsidian integration is not enabled");
  if (settings.vault_path.empty()) throw Error("Obsidian vault path is not configured");

  std::string markdown;
  {
    // Notes of large articles exported at once take turns, as their extractions did.
    rt::PageRoom::Ticket room;
    markdown = markdown::html_to_markdown(article.content_html.value_or(""), rt::PageRoom::process().enter_into(room));
  }
  article.content_html.reset();
  // The note is the one whole copy of the Markdown that outlives this block; from here it is
  // handed on by reference up to the file, rebuilt only where the image step rewrites a link.
  std::string note, stem;
  {
    TemplateVars vars = build_template_vars(article, std::move(markdown));
    note = render_template(options.template_text.value_or(settings.template_text), vars);
    stem = build_file_name(settings.filename_template, vars);
  }
  std::string folder = options.folder.value_or(settings.default_folder);

  fs::path note_dir = fs::path(settings.vault_path) / folder;
  if (settings.include_images) {
    fs::path assets_dir = note_dir / "assets" / stem;
    try {
      process_images(note, article.id, assets_dir, ctx.state);
    } catch (const Error& e) {
      LOG_WARN(kLogTarget, "Failed to process images for article {}: {}", article.id, e.what());
    }
  }

  fs::path note_path = note_dir / (stem + ".md");
  std::error_code ec;
  if (note_path.native().find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
  else fs::create_directories(note_path.parent_path(), ec);
  if (ec) throw Error(fmt::format("Failed to create directory: {}", ec.message()));
  try {
    files::write_replacing(note_path, note);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to write file: {}", e.what()));
  }
  std::string file_path = paths::to_display_text(note_path);
  LOG_INFO(kLogTarget, "Exported article {} to Obsidian: {}", article.id, file_path);

  cmd::ordered_json out;
  out["success"] = true;
  out["file_path"] = file_path;
  out["message"] = fmt::format("Saved to {}", stem);
  return out;
}

}  // namespace cv
