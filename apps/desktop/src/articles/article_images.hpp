#pragma once
// Article images: the placeholder forms in stored HTML, the `article_assets` records, and the
// download of one image into the image folder.
//
// In stored HTML the `src` of an image with an http(s) address is "{{img:URL}}" until its file
// is downloaded and recorded, then "{{asset:FILE}}". The URL of a record is the entity-decoded,
// resolved address; in the HTML it is written attribute-escaped, so the attribute's value is the
// record's URL exactly.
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
#include "platform/sqlite.hpp"

namespace cv {

// The file of a stored `local_path`, only when it is a bare file name (no folder part, not "."
// or ".."): records written by other tools must never point outside the image folder.
std::optional<std::filesystem::path> image_file_path(const std::filesystem::path& images_dir,
                                                     std::string_view local_path);

// Rewrites every image source that resolves to an http(s) URL into its placeholder and records
// the image; an image on record loses the candidates the browser would show instead (see
// image_candidates.hpp). Takes the database lock itself, a batch of images at a time; on a
// poisoned lock the HTML comes back unchanged.
std::string process_article_images(AppState& state, std::int64_t article_id, const std::string& html,
                                   const std::string& article_url);
// Stores an article's HTML, as it is when its images were rewritten or upgraded; answers the
// number of rows changed. A fetched page is stored with its fetch's time and source instead
// (`store_fetched`).
std::int64_t update_article_html(sqlite::Database& db, std::int64_t id, const std::string& html);

// Upgrades "{{img:" placeholders whose image has been downloaded meanwhile and stores the HTML
// when it changed. A lazy-loaded image whose placeholder an earlier build left in its data-
// attribute gets it in its `src` too. Takes the database lock itself.
std::string replace_downloaded_placeholders(Db& db, std::int64_t article_id, const std::string& html);

struct ImageRow {
  std::string url;
  std::optional<std::string> local_path;
};
std::vector<ImageRow> read_article_image_rows(sqlite::Database& db, std::int64_t article_id);

// The nine entity forms pages use in image addresses, "&amp;" first.
std::string unescape_image_url(std::string_view url);
// "<article id>_<16 hex digits of SHA-256 of the URL>.<extension from the URL path, else jpg>"
std::string article_image_file_name(std::int64_t article_id, std::string_view decoded_url);

// Whether a file of the image folder is one a download writes until it is complete: hidden,
// ".<image file name>.<random number>.part".
bool is_partial_image_name(std::string_view file_name);

struct ImageDownloadResult {
  std::string original_url;
  std::optional<std::string> local_filename;
  bool success = false;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ImageDownloadResult& r);

struct ImageRetry {
  std::chrono::milliseconds pause_unit{500};  // pause after attempt n: n units
  std::chrono::milliseconds timeout{15000};   // per attempt
};

// Downloads one recorded image of an article into the image folder and records its file name.
ImageDownloadResult download_article_image(AppState& state, std::int64_t article_id,
                                           std::string_view image_url, const ImageRetry& retry = {});

}  // namespace cv
