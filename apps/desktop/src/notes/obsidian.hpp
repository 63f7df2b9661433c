#pragma once
// Export of one stored article as a Markdown note into an Obsidian vault: the settings record,
// note and file-name rendering, the image step that copies or downloads the article's images
// beside the note, and the export command.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "formats/json_decode.hpp"

namespace cv::http { class Client; }

namespace cv::obsidian {

inline constexpr const char* kLogTarget = "corvella::obsidian";

struct ObsidianSettings {
  bool enabled = false;
  std::string vault_path;
  std::string default_folder = "RSS/Clippings";
  std::string template_text;  // member `template`
  std::string filename_template = "{{date}}-{{slug}}";
  bool include_images = true;
  bool open_after_save = false;

  static ObsidianSettings defaults();
  bool operator==(const ObsidianSettings&) const = default;
};

// Where the record is stored: one JSON text in the settings table.
inline constexpr const char* kSettingsCategory = "obsidian";
inline constexpr const char* kSettingsKey = "settings";

// The 189-byte default note template.
extern const char* const kDefaultNoteTemplate;

nlohmann::ordered_json to_json(const ObsidianSettings& s);

// Per-export replacements of the folder and the note template.
struct ExportOptions {
  std::optional<std::string> folder;
  std::optional<std::string> template_text;
};

// Reads the stored row; no row (or no table, or an unreadable value) gives the defaults, a
// stored value that is not a full record fails with the reader's text and position.
ObsidianSettings load_obsidian_settings(Db& db);

struct ExportArticle {
  std::int64_t id = 0;
  std::string title;
  std::string url;
  std::optional<std::string> author;
  std::optional<std::string> published_at;
  std::optional<std::string> content_html;
  std::optional<std::string> summary;
  std::string feed_title;
  std::string feed_url;
};

// Key and value: render_template fills each "{{key}}" of a template with the value, in one pass.
using TemplateVars = std::vector<std::pair<std::string, std::string>>;

std::string slugify(std::string_view title);
// The Markdown is taken over, not copied: a note of a large article is held as few times as can be.
TemplateVars build_template_vars(const ExportArticle& article, std::string markdown,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::string render_template(std::string_view tmpl, const TemplateVars& vars);
std::string sanitize_file_name(std::string_view name);
std::string build_file_name(std::string_view filename_template, const TemplateVars& vars);

// "<siphash-1-3 hex>.<ext>" of an image address.
std::string image_file_name(std::string_view url);
// Both throw cv::Error with the texts the image step logs.
void copy_cached_image(const std::filesystem::path& source, const std::filesystem::path& dest);
void download_image(const http::Client& client, const std::string& url, const std::filesystem::path& dest);

// Copies or downloads the note's images into assets_dir and rewrites their references in the
// note itself. Throws only for the image-row query and the folder creation, before the note
// is changed.
// Images it could not copy or download point at their web addresses, never at a placeholder.
void process_images(std::string& note, std::int64_t article_id, const std::filesystem::path& assets_dir,
                    AppState& state);
// Points the note's images that name a placeholder of the reader at their web addresses: for a
// note without vault copies of its images.
void point_images_at_web_addresses(std::string& note, std::int64_t article_id, AppState& state);

}  // namespace cv::obsidian

namespace cv::json {
template <>
struct Decoder<obsidian::ObsidianSettings> {
  static obsidian::ObsidianSettings decode(const nlohmann::json& v);
};
template <>
struct Decoder<obsidian::ExportOptions> {
  static obsidian::ExportOptions decode(const nlohmann::json& v);
};
}  // namespace cv::json
