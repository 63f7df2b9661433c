#pragma once
// Bodies compressed as servers send them, for tests of what a client makes of them.
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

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

// A brotli stream whose header asks for a window of 2^window_log bytes (at most 24: 16 MiB),
// written in one go.
inline std::string brotli_windowed(std::string_view raw, int window_log, int quality = 5) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  std::string out(size ? size : raw.size() + 1024, '\0');
  size = out.size();
  if (!BrotliEncoderCompress(quality, window_log, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

inline std::string brotli_compressed(std::string_view raw, int quality = 5) {
  return brotli_windowed(raw, BROTLI_DEFAULT_WINDOW, quality);
}

// One zstd frame. With `window_log` set, the frame is written as a stream of unknown length, so
// its header asks the decoder for a window of that size however short the body is.
inline std::string zstd_compressed(std::string_view raw, int level = 3, int window_log = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  if (window_log) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(raw.size()) + 1024, '\0');
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  if (window_log) ZSTD_compressStream2(c, &to, &in, ZSTD_e_continue);
  while (ZSTD_compressStream2(c, &to, &in, ZSTD_e_end) > 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(to.pos);
  return out;
}

}  // namespace cv::testing
