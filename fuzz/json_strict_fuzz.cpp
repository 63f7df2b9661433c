// The strict JSON decode: any input either parses or throws, nothing else.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "formats/json_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto v = cv::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)v.dump();
  } catch (const std::exception&) {
  }
  return 0;
}
