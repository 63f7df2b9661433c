// The streaming feed reader against the tree reader: on any bytes both give the same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/feed_xml.hpp"
#include "support/feed_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string streamed = cv::testing::outcome(cv::feed_xml::parse_feed, in);
  std::string tree = cv::testing::outcome(cv::feed_xml::parse_feed_tree, in);
  if (streamed != tree) {
    std::fprintf(stderr, "the readers differ\nstreaming:\n%s\ntree:\n%s\n", streamed.c_str(), tree.c_str());
    std::abort();
  }
  return 0;
}
