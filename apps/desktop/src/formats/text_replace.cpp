#include "formats/text_replace.hpp"

namespace cv::text {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t hit = text.find(from);
  if (hit == std::string::npos) return;
  // The result is built beside the text rather than edited in place: each edit in place would
  // move the whole rest of the text.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (; hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace cv::text
