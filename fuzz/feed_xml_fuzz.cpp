// The streaming feed reader against the tree reader: on any bytes both give the same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/error.hpp"
#include "formats/feed_xml.hpp"
#include "support/feed_dump.hpp"

namespace {

// The records, or the documented refusal of the document: both are answers, and both readers
// must give the same one.
template <typename Read>
std::string outcome(Read read, std::string_view in) {
  try {
    return cv::testing::dump(read(in));
  } catch (const cv::Error& e) {
    return std::string("refused: ") + e.what() + "\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string streamed = outcome(cv::feed_xml::parse_feed, in);
  std::string tree = outcome(cv::feed_xml::parse_feed_tree, in);
  if (streamed != tree) {
    std::fprintf(stderr, "the readers differ\nstreaming:\n%s\ntree:\n%s\n", streamed.c_str(), tree.c_str());
    std::abort();
  }
  return 0;
}
