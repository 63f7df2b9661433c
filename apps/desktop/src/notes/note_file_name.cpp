// File names: the note's, from its template and the title's slug, and its images'.
#include "notes/obsidian.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "formats/siphash.hpp"
#include "formats/utf8.hpp"

namespace cv::obsidian {

namespace {

std::string lower_unicode(std::string_view text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return lower;
}

// Alphabetic, or a number of any kind (Nd, Nl, No).
bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  int8_t type = u_charType(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

}  // namespace

std::string slugify(std::string_view title) {
  std::string lower = lower_unicode(title);
  std::string slug;
  bool gap = false;
  const auto* p = reinterpret_cast<const uint8_t*>(lower.data());
  int32_t n = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!is_alphanumeric(c)) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug += '-';
    gap = false;
    slug.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return slug;
}

std::string sanitize_file_name(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced)
    if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|')
      c = '-';
  std::string out;
  out.reserve(replaced.size());
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    out += replaced[i];
    if (replaced[i] == '-' && i + 1 < replaced.size() && replaced[i + 1] == '-') ++i;
  }
  return out;
}

std::string build_file_name(std::string_view filename_template, const TemplateVars& vars) {
  std::string name = sanitize_file_name(render_template(filename_template, vars));
  std::string stem(utf8::cut(name, 100));
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  return stem;
}

std::string image_file_name(std::string_view url) {
  std::string message(url);
  message += '\xFF';
  std::string name = fmt::format("{:x}.", siphash13(message));

  std::string_view piece = url;
  if (auto dot = url.rfind('.'); dot != std::string_view::npos) piece = url.substr(dot + 1);
  if (auto q = piece.find('?'); q != std::string_view::npos) piece = piece.substr(0, q);
  bool ok = piece.size() <= 5;
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  int32_t n = static_cast<int32_t>(piece.size());
  for (int32_t i = 0; ok && i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    ok = is_alphanumeric(c);
  }
  return name + (ok ? lower_unicode(piece) : std::string("jpg"));
}

}  // namespace cv::obsidian
