/*
 * Answers request paths from a sorted table of Brotli-compressed files. A request is first turned
 * into candidate paths, each candidate is found by binary search, and the hit is decompressed into
 * an Asset that owns its bytes. Decoded files are not kept, so asking twice decodes twice. The
 * index is a view of its table, which must outlive it.
 */
#include "platform/embedded_assets.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>

#include "formats/error.hpp"

namespace cv::assets {

namespace {

// A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension, while
// "/a/b.min.js" gives "js".
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string mime_for(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},          {"htm", "text/html"},
      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"json", "application/json"},
      {"svg", "image/svg+xml"},       {"png", "image/png"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},           {"webp", "image/webp"},
      {"avif", "image/avif"},         {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},           {"ttf", "font/ttf"},
      {"otf", "font/otf"},            {"woff", "font/woff"},
      {"woff2", "font/woff2"},        {"txt", "text/plain"},
      {"wasm", "application/wasm"},   {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},           {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},           {"mp4", "video/mp4"},
      {"webm", "video/webm"},         {"map", "application/json"},
  };
  std::string ext = lower(extension_of(path));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::string brotli_decode(std::string_view packed, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  // Goes in as the room in out and comes back as the bytes written. A stream that needs more room
  // fails the call; one that ends early is caught by comparing the sizes.
  std::size_t decoded = expected_size;
  auto rc = BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()),
                                    &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size)
    throw cv::Error("embedded asset is corrupt");
  return out;
}

const Index& Index::embedded() {
  static const Index index(std::span<const table::Entry>(table::kEntries, table::kEntryCount));
  return index;
}

const table::Entry* Index::lookup(std::string_view path) const {
  // Compares by bytes, the order the table is sorted in: "/a.html" comes before "/a/b" because '.'
  // is below '/'. The search gives the first entry not below path, so equality is still checked.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const table::Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == entries_.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

// A missing path gives nullopt, but a damaged entry throws, so resolve does not go on to its next
// fallback then.
std::optional<Asset> Index::find(std::string_view path) const {
  const table::Entry* e = lookup(path);
  if (!e) return std::nullopt;
  return Asset{e->path, mime_for(e->path), brotli_decode({e->data, e->packed_size}, e->size)};
}

std::optional<Asset> Index::resolve(std::string_view request_path) const {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (auto a = find(p)) return a;
  if (auto a = find(p + ".html")) return a;
  // The closing slash is dropped first, so "/notes/?q=1" ends up trying "/notes/index.html" and
  // not "/notes//index.html".
  if (auto a = find((p.back() == '/' ? p.substr(0, p.size() - 1) : p) + "/index.html")) return a;
  return find("/index.html");
}

std::vector<std::string> Index::paths() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.emplace_back(e.path);
  return out;
}

std::string content_security_policy() { return table::kContentSecurityPolicy; }

std::vector<std::string> script_hashes() {
  return {table::kScriptHashes, table::kScriptHashes + table::kScriptHashCount};
}

std::string_view app_config_text() { return table::kAppConfig; }

}  // namespace cv::assets
