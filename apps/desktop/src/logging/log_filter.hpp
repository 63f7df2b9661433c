#pragma once
// Which records pass: a list of directives, each a level for every target or for targets that
// begin with a given prefix. The most specific matching directive decides; a record that no
// directive matches does not pass.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.hpp"

namespace cv::log {

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level);
// Exact lower-case level name -> level.
std::optional<Level> level_from_name(std::string_view name);

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

class Filter {
 public:
  Filter() = default;  // no directives: nothing passes

  // One piece: "level" or "target=level".
  static std::optional<Directive> parse_directive(std::string_view piece);
  // Every non-empty piece between commas must parse, else nullopt.
  static std::optional<Filter> parse_strict(std::string_view text);
  // Pieces that fail are skipped.
  static Filter parse_lenient(std::string_view text);
  // The variable's value when it is set (valid UTF-8) and parses whole, else "corvella=<level>,info".
  static Filter choose(const char* env_value, Level configured);

  bool passes(std::string_view target, Level level) const;
  // Directives joined by commas, the more specific first ("corvella=debug,info").
  std::string text() const;
  bool empty() const { return directives_.empty(); }

 private:
  void add(Directive d);
  std::vector<Directive> directives_;  // most specific first
};

}  // namespace cv::log
