#include "platform/body_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
// For the allocators a decoder is given and the size a window needs.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "formats/ascii_text.hpp"

namespace cv::http {

namespace {

constexpr const char* kNoRoom = "the decoder needs more memory than the room for bodies has";

// What one body's decoding holds and the room counted for it. Each part of it (a stage's library,
// the buffers) holds what it allocated and may hold up to what it asked for: the room counts the
// sum of those. Its libraries allocate through allocate and release, which count each block.
class Memory {
 public:
  struct Part {
    Memory* memory = nullptr;
    std::size_t held = 0;  // allocated now
    std::size_t most = 0;  // asked for, and counted in the room
  };

  explicit Memory(DecoderRoom room) : room_(std::move(room)) {}
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Room for the part to hold up to `most` from now on (never less than it holds). False: that
  // much cannot be had now.
  bool expect(Part& part, std::size_t most) {
    most = std::max(most, part.held);
    const std::size_t total = counted_ - part.most + most;
    if (room_ && total > counted_ && !room_(total)) return false;
    if (room_ && total < counted_) room_(total);
    counted_ = total;
    part.most = most;
    return true;
  }

  // Set once an allocation went past what its part asked for and no room could be had for it:
  // the library then fails, and this is why.
  bool refused() const { return refused_; }

  // As the decoding goes: what it lets go of then, its owner gives back.
  void forget_room() { room_ = nullptr; }

  // A block of `bytes` for the part (`opaque`), counted: past what the part asked for, only once
  // the room has it.
  static void* allocate(void* opaque, std::size_t bytes) {
    auto* part = static_cast<Part*>(opaque);
    Memory& memory = *part->memory;
    if (part->held + bytes > part->most && !memory.expect(*part, part->held + bytes)) {
      memory.refused_ = true;
      return nullptr;
    }
    void* block = std::malloc(bytes + kHeader);
    if (block == nullptr) return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    part->held += bytes;
    return static_cast<char*>(block) + kHeader;
  }
  static void release(void* opaque, void* address) {
    if (address == nullptr) return;
    auto* part = static_cast<Part*>(opaque);
    void* block = static_cast<char*>(address) - kHeader;
    std::size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    part->held -= std::min(part->held, bytes);
    std::free(block);
  }

 private:
  // Each block starts with its size, aligned as malloc aligns.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);

  DecoderRoom room_;
  std::size_t counted_ = 0;
  bool refused_ = false;
};

// What a stage of a decoding did in one call.
struct Moved {
  std::size_t consumed = 0, produced = 0;
  std::size_t work = 0;  // bytes read and decoded
  const char* error = nullptr;
  bool ended = false;
  bool waits_for_room = false;
};

// One coding of a body, decoded in bounded steps into the caller's buffer.
class Stage {
 public:
  explicit Stage(Memory& memory) { part_.memory = &memory; }
  virtual ~Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // Takes what it can of `in` and writes at most `room` decoded bytes to `out`, as
  // BodyDecoder::step does.
  virtual Moved step(std::string_view in, char* out, std::size_t room) = 0;

 protected:
  Memory& memory() { return *part_.memory; }
  // Room for the stage's library to hold up to `most` from now on.
  bool expect(std::size_t most) { return memory().expect(part_, most); }
  const char* why(const char* what) { return memory().refused() ? kNoRoom : what; }

  Memory::Part part_;  // what the stage's library holds, allocated through it
};

// Inflates a gzip or deflate body in bounded steps.
class Inflater final : public Stage {
 public:
  enum class Coding { Gzip, Deflate };

  Inflater(Coding coding, Memory& memory) : Stage(memory), coding_(coding) {
    z_.zalloc = [](void* opaque, uInt items, uInt size) { return Memory::allocate(opaque, std::size_t{items} * size); };
    z_.zfree = &Memory::release;
    z_.opaque = &part_;
  }
  ~Inflater() override { finish(); }

  Moved step(std::string_view in, char* out, std::size_t room) override {
    Moved s;
    while (!ended_ && s.produced < room) {
      if (!started_) {
        // Servers send deflate with the zlib wrapper or without it: the first two bytes tell.
        while (probe_size_ < 2 && s.consumed < in.size()) probe_[probe_size_++] = in[s.consumed++];
        if (probe_size_ < 2) break;
        if (!expect(kMost)) {
          s.waits_for_room = true;
          break;
        }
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
      s.work += took + (z_.total_out - out_before);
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
    if (ended_) {
      finish();
      s.consumed = in.size();
    }
    s.ended = ended_;
    return s;
  }

 private:
  // zlib holds its state (about 7 KiB) and a window of 32 KiB.
  static constexpr std::size_t kMost = (16u << 10) + (1u << 15);

  const char* start() {
    int bits = 15 + 32;  // gzip, or zlib as some servers send for it
    if (coding_ == Coding::Deflate) {
      const unsigned first = static_cast<unsigned char>(probe_[0]), second = static_cast<unsigned char>(probe_[1]);
      const bool wrapped = (first & 0x0f) == Z_DEFLATED && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
      bits = wrapped ? 15 : -15;
    }
    if (inflateInit2(&z_, bits) != Z_OK) return why("out of memory");
    started_ = true;
    return nullptr;
  }

  // Lets go of zlib's state and window, and of their room.
  void finish() {
    if (started_) inflateEnd(&z_);
    started_ = false;
    expect(0);
  }

  Moved fail(Moved s, const char* what) {
    s.error = why(what ? what : z_.msg ? z_.msg : "Unknown failure within decompression software.");
    ended_ = true;
    finish();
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

// The window a brotli stream asks for, from its first byte: its log2, 0 when it names none that
// this decoder takes (a large window, which the library refuses).
int brotli_window_bits(unsigned char first) {
  if ((first & 1) == 0) return 16;
  if (const int n = (first >> 1) & 7; n != 0) return 17 + n;
  const int m = (first >> 4) & 7;
  if (m == 1) return 0;
  return m == 0 ? 17 : 8 + m;
}

// Decodes a brotli body in bounded steps. The library decodes into its ring buffer, which it
// writes out only once the ring is full or a meta-block ends: a call may decode a whole window.
// What it decoded is taken from the ring, and counted as work, as soon as it is there. The ring
// starts small and grows to what the meta-blocks so far need, up to the window: a stream of a
// few kilobytes holds a ring of a few kilobytes whatever window it names.
class Unbrotli final : public Stage {
 public:
  explicit Unbrotli(Memory& memory) : Stage(memory) {}
  ~Unbrotli() override { finish(); }

  Moved step(std::string_view in, char* out, std::size_t room) override {
    Moved s;
    if (done_) {
      // A brotli stream says where it ends: bytes after it are a corrupt body, as libcurl has it.
      if (!in.empty()) return fail(s, "bytes after the end of the brotli stream");
      s.ended = true;
      return s;
    }
    while (s.produced < room) {
      if (decoded_.empty() && state_) {
        std::size_t size = 0;
        const uint8_t* bytes = BrotliDecoderTakeOutput(state_, &size);
        decoded_ = std::string_view(reinterpret_cast<const char*>(bytes), bytes ? size : 0);
        s.work += decoded_.size();
      }
      if (!decoded_.empty()) {
        const std::size_t n = std::min(decoded_.size(), room - s.produced);
        std::memcpy(out + s.produced, decoded_.data(), n);
        decoded_.remove_prefix(n);
        s.produced += n;
        continue;
      }
      if (finished_) {
        done_ = true;
        finish();
        if (s.consumed < in.size()) return fail(s, "bytes after the end of the brotli stream");
        s.ended = true;
        break;
      }
      if (wants_input_ && s.consumed == in.size()) break;
      if (state_ == nullptr && !start(in, s)) break;
      if (s.error) return s;
      // One call reads at most one meta-block's header, so it makes at most one set of code
      // tables and grows the ring once, the old ring held until the new one has its bytes:
      // room for that is had first, and what the call did not take is given back after it.
      if (!expect(part_.held + kCodes + ring_)) {
        s.waits_for_room = true;
        break;
      }
      std::size_t avail_in = in.size() - s.consumed, avail_out = 0;
      const auto* next_in = reinterpret_cast<const uint8_t*>(in.data()) + s.consumed;
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, nullptr, nullptr);
      expect(part_.held);
      const std::size_t took = in.size() - s.consumed - avail_in;
      s.consumed += took;
      s.work += took;
      if (r == BROTLI_DECODER_RESULT_ERROR)
        return fail(s, why(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))));
      finished_ = r == BROTLI_DECODER_RESULT_SUCCESS;
      wants_input_ = r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
      // Wanting room to write out, it must have decoded something to take.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && !BrotliDecoderHasMoreOutput(state_))
        return fail(s, "the decoder stopped short");
    }
    return s;
  }

 private:
  // The state and its trees of block types and lengths: about 17 KiB.
  static constexpr std::size_t kState = 32u << 10;
  // The code tables a meta-block may have at most: 256 trees each of literals (630 entries of 4
  // bytes), of insert-and-copy lengths (1,080) and of distances (920), and the context maps (64
  // and 4 bytes a block type, of 256): about 2.6 MiB.
  static constexpr std::size_t kCodes = 3u << 20;
  // What the ring buffer holds beyond its window, where the library writes ahead.
  static constexpr std::size_t kRingSlack = 1u << 10;

  // Makes the library's state once the stream's first byte has said its window.
  bool start(std::string_view in, Moved& s) {
    if (s.consumed == in.size()) return false;
    const int bits = brotli_window_bits(static_cast<unsigned char>(in[s.consumed]));
    ring_ = bits == 0 ? 0 : (std::size_t{1} << bits) + kRingSlack;
    if (!expect(kState)) {
      s.waits_for_room = true;
      return false;
    }
    state_ = BrotliDecoderCreateInstance(&Memory::allocate, &Memory::release, &part_);
    if (state_ == nullptr) {
      s = fail(s, why("out of memory"));
      return false;
    }
    return true;
  }

  void finish() {
    decoded_ = {};
    if (state_) BrotliDecoderDestroyInstance(state_);
    state_ = nullptr;
    expect(0);
  }

  Moved fail(Moved s, const char* why) {
    s.error = why;
    done_ = true;
    finish();
    return s;
  }

  BrotliDecoderState* state_ = nullptr;
  std::size_t ring_ = 0;      // the most the ring may take: the window the stream named
  std::string_view decoded_;  // taken from the ring, not yet written out; valid until the next call
  bool wants_input_ = false;  // the library took all it was given, and wants more
  bool finished_ = false;     // the stream has ended; what it decoded may still wait in the ring
  bool done_ = false;         // all of it is written out, or it failed
};

// Frames of zstd decode with a window of at most 8 MiB, the most a sender may ask of an HTTP
// client for this coding.
constexpr std::size_t kZstdWindowMax = std::size_t{1} << 23;

// Decodes a zstd body (frames one after another) in bounded steps. Each frame's header is read
// before the library has it, so that room for the window it names is had first.
class Unzstd final : public Stage {
 public:
  explicit Unzstd(Memory& memory) : Stage(memory) {}
  ~Unzstd() override {
    ZSTD_freeDStream(stream_);
    expect(0);
  }

  Moved step(std::string_view in, char* out, std::size_t room) override {
    Moved s;
    if (failed_) return fail(s, "the body is corrupt");
    while (s.produced < room) {
      if (frame_start_) {
        if (!read_header(in, s)) break;
        if (s.error) return s;
      }
      // The header's bytes go in first.
      const bool from_probe = probe_at_ < probe_size_;
      // Called again with nothing new to read, the library would count it as a call that made
      // no progress, and fail after a few: a later stage may still be draining what this one
      // gave it, and calls this one again as it goes.
      if (!from_probe && s.consumed == in.size() && drained_) break;
      ZSTD_inBuffer from = from_probe ? ZSTD_inBuffer{probe_, probe_size_, probe_at_}
                                      : ZSTD_inBuffer{in.data(), in.size(), s.consumed};
      ZSTD_outBuffer to{out, room, s.produced};
      const std::size_t from_before = from.pos, to_before = to.pos;
      const std::size_t r = ZSTD_decompressStream(stream_, &to, &from);
      (from_probe ? probe_at_ : s.consumed) = from.pos;
      s.produced = to.pos;
      s.work += (from.pos - from_before) + (to.pos - to_before);
      if (ZSTD_isError(r)) return fail(s, why(ZSTD_getErrorName(r)));
      drained_ = from.pos == from.size && to.pos < to.size;
      if (r == 0) {
        // The frame has ended and is all written out: what follows is the next one's header.
        frame_start_ = true;
        probe_size_ = probe_at_ = 0;
        continue;
      }
      // With room left over and the input all taken, all that can be written has been.
      if (!from_probe && s.consumed == in.size() && to.pos < to.size) break;
    }
    return s;
  }

 private:
  // Gathers the next frame's header and has room for what decoding that frame may hold. False
  // when it cannot go on in this call.
  bool read_header(std::string_view in, Moved& s) {
    for (;;) {
      ZSTD_frameHeader header{};
      const std::size_t r = ZSTD_getFrameHeader(&header, probe_, probe_size_);
      if (ZSTD_isError(r)) {
        s = fail(s, ZSTD_getErrorName(r));
        return false;
      }
      if (r == 0) {
        // A larger window the library refuses before it allocates anything for it; a smaller
        // one than its least it takes as that least.
        const std::size_t window = header.windowSize > kZstdWindowMax ? 0
                                   : std::max<std::size_t>(header.windowSize, std::size_t{1} << ZSTD_WINDOWLOG_MIN);
        if (!expect(ZSTD_estimateDStreamSize(window))) {
          s.waits_for_room = true;
          return false;
        }
        if (stream_ == nullptr && !make_stream()) {
          s = fail(s, why("out of memory"));
          return false;
        }
        frame_start_ = false;
        probe_at_ = 0;
        return true;
      }
      if (s.consumed == in.size()) return false;
      const std::size_t n = std::min(std::min(r, sizeof probe_) - probe_size_, in.size() - s.consumed);
      std::memcpy(probe_ + probe_size_, in.data() + s.consumed, n);
      probe_size_ += n;
      s.consumed += n;  // counted as work as it goes in
    }
  }

  bool make_stream() {
    stream_ = ZSTD_createDStream_advanced(ZSTD_customMem{&Memory::allocate, &Memory::release, &part_});
    if (stream_ == nullptr) return false;
    ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23);
    return true;
  }

  Moved fail(Moved s, const char* why) {
    s.error = why;
    failed_ = true;
    return s;
  }

  ZSTD_DStream* stream_ = nullptr;
  bool failed_ = false;
  bool frame_start_ = true;  // the next byte taken starts a frame
  // The last call took all it was given and left room in its output: it has written all it can
  // until more comes.
  bool drained_ = false;
  // The header of the frame now begun, read before the library has it.
  char probe_[ZSTD_FRAMEHEADERSIZE_MAX] = {};
  std::size_t probe_size_ = 0, probe_at_ = 0;
};

// libcurl refuses a head naming more codings than this, identity and none among them: each
// would be a decoder of its own.
constexpr std::size_t kMaxCodings = 5;

bool known(const std::string& coding) {
  return coding == "gzip" || coding == "x-gzip" || coding == "deflate" || coding == "br" || coding == "zstd";
}

// The decoding of a body: its codings, applied one after another, decoded the last first, each
// stage handing the next at most a buffer of what it decoded, the last writing to the decoder's
// own buffer of kMostDecoded.
class Decoding final : public BodyDecoder {
 public:
  static constexpr std::size_t kBetween = 16u << 10;

  Decoding(DecoderRoom room, const std::vector<std::string>& codings) : memory_(std::move(room)) {
    buffers_.memory = &memory_;
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) stages_.push_back(stage_of(*it));
  }
  ~Decoding() override {
    memory_.forget_room();
    stages_.clear();
    Memory::release(&buffers_, out_);
    for (Held& held : between_) Memory::release(&buffers_, held.bytes);
  }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  // The stage for a known coding.
  std::unique_ptr<Stage> stage_of(const std::string& coding) {
    if (coding == "deflate") return std::make_unique<Inflater>(Inflater::Coding::Deflate, memory_);
    if (coding == "br") return std::make_unique<Unbrotli>(memory_);
    if (coding == "zstd") return std::make_unique<Unzstd>(memory_);
    return std::make_unique<Inflater>(Inflater::Coding::Gzip, memory_);
  }

  Step step(std::string_view in) override {
    Step s;
    if (out_ == nullptr && !make_buffers()) {
      if (memory_.refused()) s.error = kNoRoom;
      else s.waits_for_room = true;
      return s;
    }
    std::size_t produced = 0;
    const std::size_t last = stages_.size() - 1;
    for (bool moved = true; moved && !s.ended && produced < kMostDecoded && s.work < kStepWork;) {
      moved = false;
      for (std::size_t i = 0; i <= last && s.work < kStepWork; ++i) {
        Held* from = i == 0 ? nullptr : &between_[i - 1];
        Held* to = i == last ? nullptr : &between_[i];
        if (to && to->begin == to->end) to->begin = to->end = 0;
        const std::string_view src = from ? std::string_view(from->bytes + from->begin, from->end - from->begin)
                                          : in.substr(s.consumed);
        char* dst = to ? to->bytes + to->end : out_ + produced;
        const std::size_t space = to ? kBetween - to->end : kMostDecoded - produced;
        if (space == 0) continue;
        const Moved st = stages_[i]->step(src, dst, space);
        (from ? from->begin : s.consumed) += st.consumed;
        (to ? to->end : produced) += st.produced;
        s.work += st.work;
        if (st.error) {
          s.error = st.error;
          return s;
        }
        if (st.waits_for_room) {
          s.waits_for_room = true;
          moved = false;
          break;
        }
        moved = moved || st.consumed > 0 || st.produced > 0;
        // Once the innermost coding has ended, the rest of the body is ignored.
        if (i == last && st.ended) s.ended = true;
      }
    }
    if (s.ended) s.consumed = in.size();
    s.decoded = std::string_view(out_, produced);
    return s;
  }

 private:
  struct Held {
    char* bytes = nullptr;
    std::size_t begin = 0, end = 0;
  };

  bool make_buffers() {
    if (!memory_.expect(buffers_, kMostDecoded + (stages_.size() - 1) * kBetween)) return false;
    out_ = static_cast<char*>(Memory::allocate(&buffers_, kMostDecoded));
    for (std::size_t i = 0; out_ && i + 1 < stages_.size(); ++i) {
      between_.push_back({static_cast<char*>(Memory::allocate(&buffers_, kBetween))});
      if (between_.back().bytes == nullptr) return false;
    }
    return out_ != nullptr;
  }

  Memory memory_;
  Memory::Part buffers_;  // the buffers below
  std::vector<std::unique_ptr<Stage>> stages_;  // [0] takes the body as it comes
  std::vector<Held> between_;                   // [i]: what stage i decoded, not yet taken
  char* out_ = nullptr;                         // what the last stage decoded, handed out
};

}  // namespace

BodyCoding body_coding(const std::vector<std::string_view>& content_encodings, DecoderRoom room) {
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
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (!known(*it)) {
      out.error = "Unrecognized content encoding type: " + *it;
      return out;
    }
  }
  out.decoder = std::make_unique<Decoding>(std::move(room), codings);
  return out;
}

}  // namespace cv::http
