#pragma once
// Bodies compressed as servers send them, for tests of what a client makes of them.
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv::testing {

// `raw` compressed whole, with zlib's window bits choosing the wrapper: 15 + 16 gzip (with the
// header given, if one is), 15 zlib, -15 bare deflate.
inline std::string compressed(std::string_view raw, int bits, int level = 6, gz_header* head = nullptr) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  if (head) deflateSetHeader(&z, head);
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

// `raw` in one coding ("gzip", "deflate", "br" or "zstd"), its stream carrying `run` bytes of one
// repeated byte that decode to nothing: a gzip header's comment, empty stored blocks of deflate,
// a brotli metadata block, a zstd skippable frame. A coding applied after it shrinks that run to
// a few bytes, so that its decoding gives much more than it takes.
inline std::string coded_with_run(std::string_view raw, std::string_view coding, std::size_t run) {
  if (coding == "gzip") {
    std::string comment(run, 'c');
    gz_header head{};
    head.comment = reinterpret_cast<Bytef*>(comment.data());
    return compressed(raw, 15 + 16, 6, &head);
  }
  if (coding == "deflate") {
    // The zlib wrapper, empty stored blocks of 5 bytes each, then the data's own blocks (which
    // start on a byte of their own) and the check of the data.
    std::string out = "\x78\x9c";
    for (std::size_t n = 0; n < run / 5; ++n) out += std::string_view("\x00\x00\x00\xff\xff", 5);
    out += compressed(raw, -15);
    const uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(raw.data()),
                                static_cast<uInt>(raw.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((check >> shift) & 0xff);
    return out;
  }
  if (coding == "br") {
    BrotliEncoderState* e = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(e, BROTLI_PARAM_QUALITY, 5);
    std::string out;
    const auto pump = [&](BrotliEncoderOperation op, std::string_view in) {
      std::size_t avail_in = in.size();
      const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
      do {
        uint8_t buffer[1 << 16];
        std::size_t avail_out = sizeof buffer;
        uint8_t* next_out = buffer;
        if (!BrotliEncoderCompressStream(e, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) return false;
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
      } while (avail_in > 0 || BrotliEncoderHasMoreOutput(e));
      return true;
    };
    const std::string metadata(run, 'm');
    const bool made = pump(BROTLI_OPERATION_EMIT_METADATA, metadata) && pump(BROTLI_OPERATION_FINISH, raw) &&
                      BrotliEncoderIsFinished(e);
    BrotliEncoderDestroyInstance(e);
    return made ? out : std::string();
  }
  // A skippable frame: its magic number, its size, then its bytes.
  std::string out;
  for (const std::uint32_t word : {0x184D2A50u, static_cast<std::uint32_t>(run)})
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xff);
  return out + std::string(run, 's') + zstd_compressed(raw);
}

// `raw` in each of `codings` in turn, as a head's Content-Encoding lists them, each stream
// carrying a run of `run` bytes (coded_with_run).
inline std::string coded_in_bursts(std::string raw, const std::vector<std::string>& codings, std::size_t run) {
  for (const std::string& coding : codings) raw = coded_with_run(raw, coding, run);
  return raw;
}

}  // namespace cv::testing
