/*
 * Measures an article from its HTML: reading time and readability from the body's text, and code
 * blocks, images and links from its elements. The text nodes are joined into one string, which is
 * then scanned once for characters and once for sentences. Both scans ignore white space, so the
 * layout of the markup does not change the numbers.
 */
#include "ai/content_analysis.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "formats/html.hpp"
#include "formats/utf8.hpp"

namespace cv::ai {
namespace {

// Next scalar value of valid UTF-8 (the parser hands out repaired text).
char32_t next_char(std::string_view s, std::size_t& i) {
  const utf8::Decoded d = utf8::decode_at(s, i, utf8::BadBytes::Unchecked);
  i += d.size;
  return d.value;
}

bool is_sentence_end(char32_t c) {
  return c == '.' || c == '?' || c == '!' || c == 0x3002 || c == 0xFF1F || c == 0xFF01;
}

std::uint64_t counted_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < text.size();)
    if (!utf8::is_white_space(next_char(text, i))) ++n;
  return n;
}

// Counts the pieces between end marks that hold more than white space. "Hi... ok" gives 2: the
// first dot closes "Hi", the next two close empty pieces, and "ok" counts at the end without a
// mark.
std::uint64_t sentences(std::string_view text) {
  std::uint64_t s = 0;
  bool piece_has_text = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (is_sentence_end(c)) {
      if (piece_has_text) ++s;
      piece_has_text = false;
    } else if (!utf8::is_white_space(c)) {
      piece_has_text = true;
    }
  }
  return piece_has_text ? s + 1 : s;
}

std::string body_text(const html::Document& doc) {
  const html::Node* body = html::select_first(doc.root(), "body");
  std::string text;
  if (!body) return text;
  bool first = true;
  for (const html::Node* n = html::next_in_tree(body, body); n; n = html::next_in_tree(n, body)) {
    if (!n->is_text()) continue;
    // The space keeps the words of neighbouring elements apart.
    if (!first) text += ' ';
    text += n->data();
    first = false;
  }
  return text;
}

}  // namespace

ContentMetrics analyze_content(const std::string& content) {
  ContentMetrics m;
  std::string text;
  try {
    html::Document doc = html::Document::parse(content);
    text = body_text(doc);
    m.has_code_blocks = html::select_first(doc.root(), "pre, code") != nullptr;
    m.has_images = html::select_first(doc.root(), "img") != nullptr;
    m.link_count = static_cast<std::uint32_t>(html::select_all(doc.root(), "a[href]").size());
  } catch (const std::exception&) {
    // Nesting too deep to parse safely: measure the text as it stands, with no elements.
    text.assign(content);
  }

  std::uint64_t n = counted_chars(text);
  // 200 characters make a minute, rounded up: 450 give 2.25 and so 3. An empty text gives 0, which
  // is raised to 1 below.
  float minutes = std::ceil(static_cast<float>(n) / 200.0f);
  m.estimated_reading_time =
      minutes >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max()
                               : static_cast<std::uint32_t>(minutes);
  if (m.estimated_reading_time == 0) m.estimated_reading_time = 1;

  std::uint64_t s = sentences(text);
  if (s == 0) {
    m.readability_score = 50.0f;
  } else {
    // Up to 15 characters per sentence cost nothing, and each further one costs 2 points: 300
    // characters in 10 sentences average 30, exceed by 15 and score 70. From an average of 65 on
    // the score is 0.
    float average = static_cast<float>(n) / static_cast<float>(s);
    float excess = average - 15.0f;
    if (excess < 0.0f) excess = 0.0f;
    float score = 100.0f - 2.0f * excess;
    m.readability_score = score < 0.0f ? 0.0f : score > 100.0f ? 100.0f : score;
  }
  return m;
}

}  // namespace cv::ai
