#pragma once
// Layout of the generated asset table (written by tools/asset_gen.cpp at build time).
#include <cstddef>

namespace cv::assets::table {

struct Entry {
  const char* path;         // "/index.html", "/assets/…"
  const char* data;         // Brotli-compressed bytes
  std::size_t packed_size;
  std::size_t size;         // uncompressed size
};

extern const Entry* const kEntries;  // sorted by path, byte-wise
extern const std::size_t kEntryCount;
extern const char* const* const kScriptHashes;  // "'sha256-…'" per script file
extern const std::size_t kScriptHashCount;
extern const char* const kContentSecurityPolicy;  // the entry page's header value
extern const char* const kAppConfig;              // corvella.conf.json as built

}  // namespace cv::assets::table
