#include "feeds/web_address.hpp"

#include "formats/ascii_text.hpp"
#include "formats/url.hpp"
#include "platform/http.hpp"

namespace cv::feeds {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the scheme a text begins with ends (its colon), as a scheme is written: a letter, then
// letters, digits, "+", "-" or "."; npos when the text begins with none.
std::size_t scheme_colon(std::string_view s) {
  if (s.empty() || !ascii::is_alpha(s.front())) return std::string_view::npos;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!ascii::is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
  }
  return std::string_view::npos;
}

// Whether what follows a colon is a port: digits that end the address or come before its path,
// query or fragment.
bool port_follows(std::string_view rest) {
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  return n > 0 && (n == rest.size() || rest[n] == '/' || rest[n] == '?' || rest[n] == '#');
}

bool holds_blank_or_control(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::vector<std::string> addresses_to_try(std::string_view typed) {
  std::vector<std::string> as_typed{std::string(typed)};
  if (http::allowed_scheme(typed)) return as_typed;
  const std::size_t colon = scheme_colon(typed);
  if (colon != std::string_view::npos && !port_follows(typed.substr(colon + 1))) return as_typed;
  if (typed.empty() || holds_blank_or_control(typed)) return as_typed;
  // "//host/x" names its host; "/x" or "///x" names none.
  std::string_view rest = typed;
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (rest.starts_with("/") || rest.starts_with("\\")) return as_typed;
  std::vector<std::string> out;
  for (std::string_view scheme : {"https://", "http://"}) {
    const auto u = url::Url::parse(std::string(scheme) + std::string(rest));
    if (!u || u->host().empty()) return as_typed;
    out.push_back(u->href());
  }
  return out;
}

}  // namespace cv::feeds
