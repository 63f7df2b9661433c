// html5lib's tree-construction cases (the `.dat` format) and the trees gumbo builds for them,
// written in that format's notation. Shared by `html-tree-dump`, which compares parser builds,
// and by the test that pins the parser's trees to the fixtures kept from those cases.
//
// Needs only <gumbo.h>, the C++ library and header-only helpers of formats/, so that it builds
// against any copy of the parser.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::html5lib {

enum class Scripting { Both, Off, On };

struct TreeCase {
  std::size_t line = 0;  // of its `#data` line, counted from 1
  std::string data;
  std::optional<std::string> fragment_context;  // "td", "svg path", "math mi"
  Scripting scripting = Scripting::Both;
  std::string expected;  // the `#document` section: lines of "| ..." each ending in LF
  std::string head;      // the case as written, from `#data` up to its `#document` line
};

// The cases of one `.dat` file. Throws std::runtime_error naming the line where `text` leaves
// the format.
std::vector<TreeCase> read_tree_cases(std::string_view text);

// The case as a `.dat` entry with `document` as its tree (no separating blank line).
std::string write_tree_case(const TreeCase& c, std::string_view document);

// Whether the parser built against has a scripting flag (the release has none).
bool parser_has_scripting();

// The scripting flag a case is parsed with: on for a case written for scripting on, when the
// parser has the flag; off for the others, as the release parses them.
inline bool scripting_for(const TreeCase& c) { return c.scripting == Scripting::On && parser_has_scripting(); }

// Parses the case's data as a document, or as a fragment in its context element, with the
// scripting flag `scripting` (ignored by a parser without one, which parses with scripting
// off). `options` supplies everything else (allocator, error recording). Null when the parser
// gives nothing.
GumboOutput* parse_tree_case(const TreeCase& c, GumboOptions options, bool scripting);

struct DumpStyle {
  // Every node as the parser made it, adjacent text nodes apart, each with its kind, flags and
  // source spans; attributes in source order with theirs. Not html5lib's notation any more.
  bool detail = false;
  // The recorded parse errors after the tree.
  bool errors = false;
};

// The tree in html5lib's `#document` notation (with `style`'s additions): for a fragment, the
// children of the context element.
std::string dump_tree(const GumboOutput& out, std::string_view data, bool fragment, DumpStyle style = {});

}  // namespace cv::html5lib
