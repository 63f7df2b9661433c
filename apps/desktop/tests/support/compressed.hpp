#pragma once
// Bodies compressed as servers send them, for tests of what a client makes of them.
#include <zlib.h>

#include <string>
#include <string_view>

namespace cv::testing {

// `raw` compressed whole, with zlib's window bits choosing the wrapper: 15 + 16 gzip, 15 zlib,
// -15 bare deflate.
inline std::string compressed(std::string_view raw, int bits, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

inline std::string gzipped(std::string_view raw, int level = 6) { return compressed(raw, 15 + 16, level); }

}  // namespace cv::testing
