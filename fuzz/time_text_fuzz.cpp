// RFC 2822 and RFC 3339 dates.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/time_text.hpp"

// Offers the same bytes to both date parsers and formats whatever either accepts, so to_rfc3339
// runs on parsed values as well.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto z = cv::timetext::parse_rfc2822(in)) (void)cv::timetext::to_rfc3339(*z);
  if (auto z = cv::timetext::parse_rfc3339(in)) (void)cv::timetext::to_rfc3339(*z);
  return 0;
}
