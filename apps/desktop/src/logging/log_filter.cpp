#include "logging/log_filter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "formats/utf8.hpp"

namespace cv::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "info";
}

std::optional<Level> level_from_name(std::string_view name) {
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    if (level_name(l) == name) return l;
  return std::nullopt;
}

std::optional<Directive> Filter::parse_directive(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    auto level = level_from_name(piece);
    if (!level) return std::nullopt;
    return Directive{"", *level};
  }
  std::string_view target = piece.substr(0, eq);
  auto level = level_from_name(piece.substr(eq + 1));
  if (target.empty() || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

void Filter::add(Directive d) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& x) { return x.target == d.target; });
  directives_.push_back(std::move(d));
  std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
}

namespace {
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}
}  // namespace

std::optional<Filter> Filter::parse_strict(std::string_view text) {
  Filter f;
  bool ok = true;
  for_each_piece(text, [&](std::string_view piece) {
    auto d = parse_directive(piece);
    if (!d) ok = false;
    else f.add(std::move(*d));
  });
  if (!ok) return std::nullopt;
  return f;
}

Filter Filter::parse_lenient(std::string_view text) {
  Filter f;
  for_each_piece(text, [&](std::string_view piece) {
    if (auto d = parse_directive(piece)) f.add(std::move(*d));
  });
  return f;
}

Filter Filter::choose(const char* env_value, Level configured) {
  if (env_value && utf8::valid(env_value)) {
    if (auto f = parse_strict(env_value)) return *f;
  }
  return parse_lenient(fmt::format("corvella={},info", level_name(configured)));
}

bool Filter::passes(std::string_view target, Level level) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return level <= d.level;
  }
  return false;
}

std::string Filter::text() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    if (!d.target.empty()) out += d.target + "=";
    out += level_name(d.level);
  }
  return out;
}

}  // namespace cv::log
