// The OPML reader: a list of outlines or cv::Error, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feeds/opml.hpp"
#include "formats/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    cv::opml::parse_opml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const cv::Error&) {
  }
  return 0;
}
