// The export's settings: one JSON record in the settings table, read and written through the store.
#include "notes/obsidian.hpp"

#include <fmt/format.h>

#include "app/settings_store.hpp"
#include "formats/error.hpp"

namespace cv::obsidian {
namespace fs = std::filesystem;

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

}  // namespace cv::json
