#pragma once
// The page compiled into the program: lookup by request path, with the content type of the file's
// kind and the fallbacks a single-page application needs, and the policy header of the entry page.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded_assets_table.hpp"

namespace cv::assets {

struct Asset {
  std::string path;   // the table path that answered (after fallbacks)
  std::string mime;
  std::string bytes;  // decompressed
  bool is_entry_page() const { return path == "/index.html"; }
};

// Content type by file extension (module scripts must come as text/javascript).
std::string mime_for(std::string_view path);

// An exact-match index over a sorted table; the program's own table is `Index::embedded()`.
class Index {
 public:
  explicit Index(std::span<const table::Entry> entries) : entries_(entries) {}
  static const Index& embedded();

  // The entry of exactly this path, decompressed.
  std::optional<Asset> find(std::string_view path) const;
  // A request path: exact, then + ".html", then + "/index.html", else the entry page. A query or
  // fragment is ignored; an empty path or "/" is the entry page. nullopt only when the table has
  // no entry page.
  std::optional<Asset> resolve(std::string_view request_path) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> paths() const;

 private:
  const table::Entry* lookup(std::string_view path) const;
  std::span<const table::Entry> entries_;
};

// The entry page's Content-Security-Policy value, script hashes included.
std::string content_security_policy();
std::vector<std::string> script_hashes();
// The application configuration as built (JSON text).
std::string_view app_config_text();

// Brotli decode; throws cv::Error on corrupt input.
std::string brotli_decode(std::string_view packed, std::size_t expected_size);

}  // namespace cv::assets
