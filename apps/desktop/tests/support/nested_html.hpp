#pragma once
// A page of `depth` elements nested one in the other around `inner`.
#include <string>

namespace cv::testing {

inline std::string nested_html(const std::string& open, const std::string& close, int depth, const std::string& inner) {
  std::string html;
  for (int i = 0; i < depth; ++i) html += open;
  html += inner;
  for (int i = 0; i < depth; ++i) html += close;
  return html;
}

}  // namespace cv::testing
