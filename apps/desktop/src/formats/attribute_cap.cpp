#include "formats/attribute_cap.hpp"

#include <unordered_set>

#include "formats/html_limits.hpp"
#include "formats/markup_scan.hpp"

namespace cv::html::detail {
namespace {

// The attribute name the parser compares: ASCII lower case, NUL read as U+FFFD.
std::string parsed_name(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '\0') out += "\xEF\xBF\xBD";
    else out += ascii_lower(c);
  }
  return out;
}

// Blanks in `copy` the attributes of the tags of `page` at `begins` whose name these tags
// (which make one element) already had, or that come after `limit` names.
void thin(std::string_view page, std::string& copy, const std::vector<std::size_t>& begins,
          std::size_t limit = kMaxAttributes) {
  std::unordered_set<std::string> names;
  for (std::size_t begin : begins) {
    std::string tag;
    bool self_closing = false;
    std::size_t name = page[begin + 1] == '/' ? begin + 2 : begin + 1;
    scan_tag(page, name, tag, self_closing, [&](std::size_t b, std::size_t name_end, std::size_t end) {
      if (names.size() < limit && names.insert(parsed_name(page.substr(b, name_end - b))).second) return;
      copy.replace(b, end - b, end - b, ' ');  // same length: offsets stay
    });
  }
}

}  // namespace

void AttributeCap::start_tag(const std::string& name, std::size_t begin, std::size_t count) {
  if (name == "html") {
    html_.push_back(begin);
    html_count_ += count;
  } else if (name == "body") {
    body_.push_back(begin);
    body_count_ += count;
  } else if (count > kMaxAttributes) {
    crowded_.push_back(begin);
  }
}

void AttributeCap::end_tag(std::size_t begin, std::size_t count) {
  if (count > kMaxAttributes) crowded_end_.push_back(begin);
}

bool AttributeCap::needed() const {
  return !crowded_.empty() || !crowded_end_.empty() || html_count_ > kMaxAttributes || body_count_ > kMaxAttributes;
}

std::string AttributeCap::thinned(std::string_view page) const {
  std::string copy(page);
  for (std::size_t begin : crowded_) thin(page, copy, {begin});
  thin(page, copy, crowded_end_, 0);
  if (html_count_ > kMaxAttributes) thin(page, copy, html_);
  if (body_count_ > kMaxAttributes) thin(page, copy, body_);
  return copy;
}

}  // namespace cv::html::detail
