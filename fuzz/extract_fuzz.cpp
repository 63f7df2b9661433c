// Main-content extraction on arbitrary pages; the one error it may raise is cv::Error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extract/extractor.hpp"
#include "formats/error.hpp"
#include "formats/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cv::url::Url page_url = *cv::url::Url::parse("https://example.com/news/2024/article.html?id=7");
  try {
    cv::extract::extract_main_content(std::string(reinterpret_cast<const char*>(data), size), page_url);
  } catch (const cv::Error&) {
  }
  return 0;
}
