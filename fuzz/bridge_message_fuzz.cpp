// A message from the page: a value or cv::json::DecodeError, and a value that came in writes out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/json_decode.hpp"
#include "shell/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto v = cv::bridge::parse_message(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)v.dump();
  } catch (const cv::json::DecodeError&) {
  }
  return 0;
}
