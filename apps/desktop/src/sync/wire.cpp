/*
 * Turns JSON values into wire names and instants, and reports a wrong JSON type or an unacceptable
 * text as a decoding error.
 */
#include "sync/wire.hpp"

#include <fmt/format.h>

namespace cv::sync {

std::string read_enum(const nlohmann::json& v, std::initializer_list<std::string_view> names,
                      std::string_view type_name) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    json::invalid_type(v, fmt::format("enum {}", type_name));
  }
  for (auto n : names)
    if (n == name) return name;
  std::string expected;
  // The wording follows the number of names: "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
  if (names.size() == 1) {
    expected = fmt::format("`{}`", *names.begin());
  } else {
    std::vector<std::string> quoted;
    for (auto n : names) quoted.push_back(fmt::format("`{}`", n));
    expected = names.size() == 2 ? fmt::format("{} or {}", quoted[0], quoted[1])
                                 : fmt::format("one of {}", fmt::join(quoted, ", "));
  }
  throw json::DecodeError(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

UtcTime read_datetime(const nlohmann::json& v) {
  if (!v.is_string()) json::invalid_type(v, "an RFC 3339 formatted date and time string");
  // Any text that parse_datetime refuses, an impossible date included, gets the one message below.
  auto t = parse_datetime(v.get<std::string>());
  if (!t) throw json::DecodeError("input contains invalid characters");
  return *t;
}

}  // namespace cv::sync
