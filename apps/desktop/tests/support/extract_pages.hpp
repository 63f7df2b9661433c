#pragma once
// Small pages for the extractor's stages: a body of given markup, the page address they come
// from, and running text of a given length.
#include <cstddef>
#include <string>

#include "formats/html.hpp"
#include "formats/url.hpp"

namespace cv::testing {

inline html::Document body_doc(const std::string& inner) { return html::Document::parse("<body>" + inner + "</body>"); }

inline const url::Url& extract_page_url() {
  static const url::Url u = *url::Url::parse("https://example.com/news/2024/item.html#top");
  return u;
}

// n characters of running text without punctuation.
inline std::string words(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "word ";
  s.resize(n);
  if (!s.empty() && s.back() == ' ') s.back() = 'w';  // trimming must not shorten it
  return s;
}

}  // namespace cv::testing
