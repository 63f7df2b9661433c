#pragma once
// Content codings of response bodies, decoded in bounded steps within the room kept for bodies.
// - A step hands out at most kMostDecoded bytes, so a body that decodes to far more than it is (a
//   bomb) holds at most one step beyond the room its bytes are kept in.
// - A step stops once it has done kStepWork of work, counted as the bytes each stage reads and
//   decodes (into its own window too), so no step holds its caller long whatever the codings.
// - What the decoding holds is counted in its room: each coding's library state, its window (at
//   most 32 KiB for gzip and deflate, 16 MiB for brotli, 8 MiB for zstd) and its code tables,
//   every stage of a chain its own, and the buffers between the stages and after the last.
//   Before a stage takes in what may make it grow, it asks its room for the most it may hold
//   from then on, and it waits there until it has it: gzip and deflate for their whole window
//   as they start, zstd for the window a frame's header names. A brotli stage grows its ring
//   as its body needs (a small body has a small ring), so before each call of its library it
//   asks for what it holds and the most one call may add, and after it keeps only what it
//   holds. Its library allocates through a count that refuses what was not asked for (the
//   decoding then fails), so what the decoding holds never passes what its room counts.
// The codings read are those libcurl reads: gzip (x-gzip), deflate, br and zstd, each alone or
// one after another; identity and none are no coding.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv::http {

// Room for what a body's decoding holds, asked for with the bytes it is to hold in all from now
// on, more or fewer than before. False when that much cannot be had now (fewer always can): the
// decoding waits, and asks again at its next step. What the decoding still counts when it goes
// is given back by its owner.
using DecoderRoom = std::function<bool(std::size_t bytes)>;

class BodyDecoder {
 public:
  static constexpr std::size_t kMostDecoded = 16u << 10;
  static constexpr std::size_t kStepWork = 256u << 10;

  struct Step {
    std::size_t consumed = 0;
    std::string_view decoded;     // held by the decoder until its next step
    std::size_t work = 0;         // bytes read and decoded at every stage
    const char* error = nullptr;  // the body is corrupt, or its decoding found no room
    bool ended = false;           // the coded body has ended
    bool waits_for_room = false;  // a stage waits for room: step again once some is given back
  };
  virtual ~BodyDecoder() = default;
  // Takes what it can of `in` and decodes at most kMostDecoded bytes. Unless it fails, the body
  // has ended, it waits for room or it has done kStepWork of work, it stops only once `in` is
  // all taken or it has decoded kMostDecoded bytes; what it has taken but not yet handed out
  // comes from a later call, with more input or none. Bytes after the end of a gzip or deflate
  // body are taken and ignored, as gzip does; after a brotli one they are an error, and after a
  // zstd frame they must be another frame.
  virtual Step step(std::string_view in) = 0;
};

// How a body whose head holds these Content-Encoding values (in the order they came) is decoded.
struct BodyCoding {
  std::unique_ptr<BodyDecoder> decoder;  // none: the body is kept as it comes
  std::string error;                     // the body cannot be decoded: why
  bool refuse_head = false;              // nor is the head taken, whether a body comes or not
};
BodyCoding body_coding(const std::vector<std::string_view>& content_encodings, DecoderRoom room);

}  // namespace cv::http
