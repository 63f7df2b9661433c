// HTML to Markdown on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cv::markdown::html_to_markdown(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
