#pragma once
// Content codings of response bodies, decoded in bounded steps: a caller asks for at most `room`
// decoded bytes at a time, so a body that decodes to far more than it is (a bomb) never holds
// more than one step outside the room kept for bodies.
// The codings read are those libcurl reads: gzip (x-gzip), deflate, br and zstd, each alone or
// one after another; identity and none are no coding.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv::http {

class BodyDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const char* error = nullptr;  // the body is corrupt
    bool ended = false;           // the coded body has ended
  };
  virtual ~BodyDecoder() = default;
  // Takes what it can of `in` and writes at most `room` decoded bytes to `out`. Unless it fails or
  // the body has ended, it stops only once `in` is all taken or `out` is full; what it has taken
  // but not yet written out comes from a later call, with more input or none. Bytes after the end
  // of a gzip or deflate body are taken and ignored, as gzip does; after a brotli one they are an
  // error, and after a zstd frame they must be another frame.
  virtual Step step(std::string_view in, char* out, std::size_t room) = 0;
};

// How a body whose head holds these Content-Encoding values (in the order they came) is decoded.
struct BodyCoding {
  std::unique_ptr<BodyDecoder> decoder;  // none: the body is kept as it comes
  std::string error;                     // the body cannot be decoded: why
  bool refuse_head = false;              // nor is the head taken, whether a body comes or not
};
BodyCoding body_coding(const std::vector<std::string_view>& content_encodings);

}  // namespace cv::http
