// The URL parser: the bytes up to the first newline are the base, the rest the reference.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view base = in.substr(0, nl);
  std::string_view ref = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  cv::url::resolve(base, ref);
  cv::url::resolve(in, in);
  return 0;
}
