#include "platform/body_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "formats/ascii_text.hpp"

namespace cv::http {

namespace {

// Inflates a gzip or deflate body in bounded steps.
class Inflater final : public BodyDecoder {
 public:
  enum class Coding { Gzip, Deflate };

  explicit Inflater(Coding coding) : coding_(coding) {}
  ~Inflater() override {
    if (started_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Step step(std::string_view in, char* out, std::size_t room) override {
    Step s;
    while (!ended_ && s.produced < room) {
      if (!started_) {
        // Servers send deflate with the zlib wrapper or without it: the first two bytes tell.
        while (probe_size_ < 2 && s.consumed < in.size()) probe_[probe_size_++] = in[s.consumed++];
        if (probe_size_ < 2) return s;
        if (const char* e = start()) return fail(s, e);
      }
      // The bytes read to choose the wrapper go in first.
      const bool from_probe = probe_at_ < probe_size_;
      const unsigned char* next = from_probe ? reinterpret_cast<const unsigned char*>(probe_) + probe_at_
                                             : reinterpret_cast<const unsigned char*>(in.data()) + s.consumed;
      const std::size_t avail = from_probe ? probe_size_ - probe_at_ : in.size() - s.consumed;
      z_.next_in = const_cast<unsigned char*>(next);
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(avail, 1u << 30));
      z_.next_out = reinterpret_cast<unsigned char*>(out) + s.produced;
      z_.avail_out = static_cast<uInt>(room - s.produced);
      const uLong out_before = z_.total_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t took = avail - z_.avail_in;
      (from_probe ? probe_at_ : s.consumed) += took;
      s.produced += z_.total_out - out_before;
      if (rc == Z_STREAM_END) {
        // gzip members may follow each other, and their bodies join; after a deflate stream,
        // or once what follows a member is no member, the rest is ignored, as gzip does.
        if (coding_ == Coding::Deflate) ended_ = true;
        else if (inflateReset(&z_) != Z_OK) return fail(s, nullptr);
        later_member_ = true;
        continue;
      }
      // A member's header is at least 10 bytes, and read before anything of it is decoded.
      if (rc == Z_DATA_ERROR && later_member_ && z_.total_out == 0 && z_.total_in <= 10) {
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR) break;  // nothing more without more input
      if (rc != Z_OK) return fail(s, rc == Z_MEM_ERROR ? "out of memory" : nullptr);
      if (!from_probe && s.consumed == in.size() && s.produced < room) break;
    }
    if (ended_) s.consumed = in.size();
    s.ended = ended_;
    return s;
  }

 private:
  const char* start() {
    int bits = 15 + 32;  // gzip, or zlib as some servers send for it
    if (coding_ == Coding::Deflate) {
      const unsigned first = static_cast<unsigned char>(probe_[0]), second = static_cast<unsigned char>(probe_[1]);
      const bool wrapped = (first & 0x0f) == Z_DEFLATED && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
      bits = wrapped ? 15 : -15;
    }
    if (inflateInit2(&z_, bits) != Z_OK) return "out of memory";
    started_ = true;
    return nullptr;
  }

  Step fail(Step s, const char* why) {
    s.error = why ? why : z_.msg ? z_.msg : "Unknown failure within decompression software.";
    ended_ = true;
    return s;
  }

  Coding coding_;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  bool later_member_ = false;  // a gzip member has ended: what follows may be no member
  char probe_[2] = {0, 0};
  std::size_t probe_size_ = 0, probe_at_ = 0;
};

// Decodes a brotli body in bounded steps.
class Unbrotli final : public BodyDecoder {
 public:
  Unbrotli() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~Unbrotli() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  Unbrotli(const Unbrotli&) = delete;
  Unbrotli& operator=(const Unbrotli&) = delete;

  Step step(std::string_view in, char* out, std::size_t room) override {
    Step s;
    if (state_ == nullptr) return fail(s, "out of memory");
    if (ended_) {
      // A brotli stream says where it ends: bytes after it are a corrupt body, as libcurl has it.
      if (!in.empty()) return fail(s, "bytes after the end of the brotli stream");
      s.ended = true;
      return s;
    }
    std::size_t avail_in = in.size(), avail_out = room;
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    auto* next_out = reinterpret_cast<uint8_t*>(out);
    // It stops once it needs more input, has filled `out`, or the stream has ended.
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    s.consumed = in.size() - avail_in;
    s.produced = room - avail_out;
    if (r == BROTLI_DECODER_RESULT_ERROR) return fail(s, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      ended_ = true;
      if (s.consumed < in.size()) return fail(s, "bytes after the end of the brotli stream");
      s.ended = true;
    }
    return s;
  }

 private:
  Step fail(Step s, const char* why) {
    s.error = why;
    ended_ = true;
    return s;
  }

  BrotliDecoderState* state_;
  bool ended_ = false;
};

// Frames of zstd decode with a window of at most 8 MiB, the most a sender may ask of an HTTP
// client for this coding: a larger one would have each transfer hold that much outside the room.
constexpr int kZstdWindowLogMax = 23;

// Decodes a zstd body (frames one after another) in bounded steps.
class Unzstd final : public BodyDecoder {
 public:
  Unzstd() : stream_(ZSTD_createDStream()) {
    if (stream_) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~Unzstd() override { ZSTD_freeDStream(stream_); }
  Unzstd(const Unzstd&) = delete;
  Unzstd& operator=(const Unzstd&) = delete;

  Step step(std::string_view in, char* out, std::size_t room) override {
    Step s;
    if (stream_ == nullptr) return fail(s, "out of memory");
    if (failed_) return fail(s, "the body is corrupt");
    ZSTD_inBuffer from{in.data(), in.size(), 0};
    ZSTD_outBuffer to{out, room, 0};
    while (to.pos < to.size) {
      const std::size_t r = ZSTD_decompressStream(stream_, &to, &from);
      if (ZSTD_isError(r)) {
        s.consumed = from.pos;
        s.produced = to.pos;
        return fail(s, ZSTD_getErrorName(r));
      }
      // With room left over and the input all taken, all that can be written has been.
      if (from.pos == from.size && to.pos < to.size) break;
    }
    s.consumed = from.pos;
    s.produced = to.pos;
    return s;
  }

 private:
  Step fail(Step s, const char* why) {
    s.error = why;
    failed_ = true;
    return s;
  }

  ZSTD_DStream* stream_;
  bool failed_ = false;
};

// Codings applied one after another, decoded the last first, each stage handing the next at most
// one step of what it decoded.
class Chain final : public BodyDecoder {
 public:
  static constexpr std::size_t kBetween = 16u << 10;

  explicit Chain(std::vector<std::unique_ptr<BodyDecoder>> stages) : stages_(std::move(stages)) {
    for (std::size_t i = 0; i + 1 < stages_.size(); ++i) between_.push_back({std::make_unique<char[]>(kBetween)});
  }

  Step step(std::string_view in, char* out, std::size_t room) override {
    Step s;
    const std::size_t last = stages_.size() - 1;
    for (bool moved = true; moved && !s.ended && s.produced < room;) {
      moved = false;
      for (std::size_t i = 0; i <= last; ++i) {
        Held* from = i == 0 ? nullptr : &between_[i - 1];
        Held* to = i == last ? nullptr : &between_[i];
        if (to && to->begin == to->end) to->begin = to->end = 0;
        const std::string_view src = from ? std::string_view(from->bytes.get() + from->begin, from->end - from->begin)
                                          : in.substr(s.consumed);
        char* dst = to ? to->bytes.get() + to->end : out + s.produced;
        const std::size_t space = to ? kBetween - to->end : room - s.produced;
        if (space == 0) continue;
        const Step st = stages_[i]->step(src, dst, space);
        (from ? from->begin : s.consumed) += st.consumed;
        (to ? to->end : s.produced) += st.produced;
        if (st.error) {
          s.error = st.error;
          return s;
        }
        moved = moved || st.consumed > 0 || st.produced > 0;
        // Once the outermost coding has ended, the rest of the body is ignored.
        if (i == last && st.ended) s.ended = true;
      }
    }
    if (s.ended) s.consumed = in.size();
    return s;
  }

 private:
  struct Held {
    std::unique_ptr<char[]> bytes;
    std::size_t begin = 0, end = 0;
  };
  std::vector<std::unique_ptr<BodyDecoder>> stages_;  // [0] takes the body as it comes
  std::vector<Held> between_;                         // [i]: what stage i decoded, not yet taken
};

// libcurl refuses a head naming more codings than this, identity and none among them: each
// would be a decoder of its own.
constexpr std::size_t kMaxCodings = 5;

std::unique_ptr<BodyDecoder> decoder_of(const std::string& coding) {
  if (coding == "gzip" || coding == "x-gzip") return std::make_unique<Inflater>(Inflater::Coding::Gzip);
  if (coding == "deflate") return std::make_unique<Inflater>(Inflater::Coding::Deflate);
  if (coding == "br") return std::make_unique<Unbrotli>();
  if (coding == "zstd") return std::make_unique<Unzstd>();
  return nullptr;
}

}  // namespace

BodyCoding body_coding(const std::vector<std::string_view>& content_encodings) {
  BodyCoding out;
  std::vector<std::string> codings;  // in the order they were applied
  std::size_t named = 0;
  for (std::string_view rest : content_encodings) {
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string coding = ascii::lower(ascii::trim(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;
      ++named;
      if (coding != "identity" && coding != "none") codings.push_back(std::move(coding));
    }
  }
  if (named > kMaxCodings) {
    out.error = "Reject response due to more than " + std::to_string(kMaxCodings) + " content encodings";
    out.refuse_head = true;
    return out;
  }
  if (codings.empty()) return out;
  std::vector<std::unique_ptr<BodyDecoder>> stages;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    auto stage = decoder_of(*it);
    if (!stage) {
      out.error = "Unrecognized content encoding type: " + *it;
      return out;
    }
    stages.push_back(std::move(stage));
  }
  if (stages.size() == 1) out.decoder = std::move(stages.front());
  else out.decoder = std::make_unique<Chain>(std::move(stages));
  return out;
}

}  // namespace cv::http
