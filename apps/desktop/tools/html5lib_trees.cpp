/*
 * Turns `.dat` text into cases, runs a case through gumbo and writes the resulting tree in the
 * same notation, so that tree and expectation can be compared as plain strings. read_tree_cases
 * fills a TreeCase, parse_tree_case hands its data to the parser, and dump_tree walks the output;
 * write_tree_case goes the other way, joining a case's head to a chosen tree. The functions share
 * no state, but the order matters: the parser's output points into the case's data, so the case
 * has to stay alive and unchanged until the tree is dumped, and the caller destroys the output
 * after that.
 */
#include "html5lib_trees.hpp"

#include <error.h>  // gumbo's: the recorded errors' fields

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "formats/gumbo_names.hpp"

namespace cv::html5lib {
namespace {

// A view into the caller's text, valid only as long as that text. The offset lets a case's head be
// cut out of the text unchanged.
struct Line {
  std::string_view text;
  std::size_t offset;  // of its first byte in the file
};

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b" at offsets 0, 2 and 3.
// Without one, the last line ends at the end of the text.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back({text.substr(at, end - at), at});
    at = end + 1;
  }
  return lines;
}

[[noreturn]] void malformed(std::size_t line, const std::string& what) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

}  // namespace

// Each pass of the outer loop takes one case: i is its #data line, j moves on to #document, k to
// the end of the tree. Text without cases gives an empty vector.
std::vector<TreeCase> read_tree_cases(std::string_view text) {
  const std::vector<Line> lines = split_lines(text);
  std::vector<TreeCase> cases;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].text.empty()) {
      ++i;
      continue;
    }
    if (lines[i].text != "#data") malformed(i + 1, "expected #data, found \"" + std::string(lines[i].text) + "\"");
    TreeCase c;
    c.line = i + 1;
    const std::size_t head_begin = lines[i].offset;
    // The data runs to the #errors line; the newline before that line is not part of it.
    std::size_t j = i + 1;
    for (; j < lines.size() && lines[j].text != "#errors"; ++j) {
      // The newline goes before each data line but the first, so a single empty line means empty
      // data, and "a" followed by an empty line means "a\n".
      if (j > i + 1) c.data += '\n';
      c.data += lines[j].text;
    }
    if (j == lines.size()) malformed(c.line, "case has no #errors section");
    // Then the error lines, an optional context and scripting flag, up to #document.
    for (;;) {
      // The first step leaves the #errors line. The bound is tested before the line is read, so a
      // truncated case throws instead of reading past the end.
      if (++j == lines.size()) malformed(c.line, "case has no #document section");
      const std::string_view l = lines[j].text;
      if (l == "#document") break;
      if (l == "#document-fragment") {
        // j has already moved on, so as a number counted from 1 it names the #document-fragment
        // line itself.
        if (++j == lines.size() || lines[j].text.empty()) malformed(j, "#document-fragment names no element");
        c.fragment_context = std::string(lines[j].text);
      } else if (l == "#script-off") {
        c.scripting = Scripting::Off;
      } else if (l == "#script-on") {
        c.scripting = Scripting::On;
      } else if (l.empty()) {
        malformed(j + 1, "blank line before #document");
      }  // else an error line, or #errors / #new-errors: only their count would matter
    }
    // Stops before the #document line, which write_tree_case adds back; error lines, context and
    // flags stay as written.
    c.head = std::string(text.substr(head_begin, lines[j].offset - head_begin));
    // The tree runs to the blank line before the next case. A text node may hold blank lines
    // of its own, but none that a "#data" line follows.
    std::size_t k = j + 1;
    while (k < lines.size() && !(lines[k].text.empty() && k + 1 < lines.size() && lines[k + 1].text == "#data")) ++k;
    std::size_t last = k;
    while (last > j + 1 && lines[last - 1].text.empty()) --last;
    for (std::size_t m = j + 1; m < last; ++m) {
      // Every line gets its LF, even the file's last if it had none, because dump_tree ends its
      // lines that way and the two are compared exactly.
      c.expected += lines[m].text;
      c.expected += '\n';
    }
    cases.push_back(std::move(c));
    i = k;
  }
  return cases;
}

// The head already ends in a newline, and `document` has to bring its own.
std::string write_tree_case(const TreeCase& c, std::string_view document) {
  std::string out = c.head;
  out += "#document\n";
  out += document;
  return out;
}

namespace {

// The parser's scripting flag, where the copy of the parser built against has one (the release
// has none, and parses with scripting off).
template <class Options>
bool set_scripting(Options& options, bool on) {
  // The test has to depend on the template parameter: in an ordinary function a missing field
  // would be a compile error rather than a false condition. Without the field, the result is true
  // only for a request that scripting be off.
  if constexpr (requires { options.scripting = on; }) {
    options.scripting = on;
    return true;
  } else {
    return !on;
  }
}

}  // namespace

bool parser_has_scripting() {
  GumboOptions options = kGumboDefaultOptions;
  // Asks for scripting on, since a request for off succeeds with either kind of parser.
  return set_scripting(options, true);
}

// The options are a copy, so the caller's stay as they were. The caller owns the output and must
// destroy it with options whose deallocator matches the allocator used here.
GumboOutput* parse_tree_case(const TreeCase& c, GumboOptions options, bool scripting) {
  set_scripting(options, scripting);
  if (c.fragment_context) {
    std::string_view name = *c.fragment_context;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    // The space belongs to the prefix: "svg path" is path in the SVG namespace, while a bare "svg"
    // stays an HTML context.
    if (name.starts_with("svg ")) {
      options.fragment_namespace = GUMBO_NAMESPACE_SVG;
      name.remove_prefix(4);
    } else if (name.starts_with("math ")) {
      options.fragment_namespace = GUMBO_NAMESPACE_MATHML;
      name.remove_prefix(5);
    }
    options.fragment_context = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
  }
  return gumbo_parse_with_options(&options, c.data.data(), c.data.size());
}

namespace {

bool textual(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

const char* element_prefix(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return "svg ";
    case GUMBO_NAMESPACE_MATHML: return "math ";
    default: return "";
  }
}

const char* attribute_prefix(GumboAttributeNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink ";
    case GUMBO_ATTR_NAMESPACE_XML: return "xml ";
    case GUMBO_ATTR_NAMESPACE_XMLNS: return "xmlns ";
    default: return "";
  }
}

// The detail notation: where a node's source lies, by offsets into the parsed data.
struct Detail {
  std::string_view data;

  // Offset and length: a piece of 3 bytes starting 5 bytes into the data is "5+3". Offsets rather
  // than addresses keep the text comparable between runs. The end of the data counts as inside, so
  // an empty piece there still gets its offset.
  std::string span(const GumboStringPiece& s) const {
    if (s.data == nullptr) return "-";
    const auto p = reinterpret_cast<std::uintptr_t>(s.data);
    const auto begin = reinterpret_cast<std::uintptr_t>(data.data());
    // Pieces the parser made up (say "html" of an implied element) lie outside the data.
    if (p < begin || p > begin + data.size()) return "x+" + std::to_string(s.length);
    return std::to_string(p - begin) + "+" + std::to_string(s.length);
  }
  static std::string at(const GumboSourcePosition& p) {
    return std::to_string(p.line) + ":" + std::to_string(p.column) + ":" + std::to_string(p.offset);
  }
  static std::string hex(unsigned v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Runs at least once, so 0 gives "0x0"; 26 yields 'a', then '1' in front of it.
    do {
      out.insert(out.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    return "0x" + out;
  }
  // "[...] " before a node's html5lib line: its kind, parse flags and source, and whether its
  // parent and index agree with where the tree holds it.
  std::string of(const GumboNode* n, const GumboNode* parent, std::size_t index) const {
    // One letter per GumboNodeType, in the enum's order: document, element, text, CDATA, comment,
    // whitespace, template. A value beyond them shows as '?'.
    static const char kinds[] = "DETCMWP";
    const auto kind = static_cast<std::size_t>(n->type);
    std::string out = "[";
    out += kind < sizeof kinds - 1 ? kinds[kind] : '?';
    out += " f=" + hex(static_cast<unsigned>(n->parse_flags));
    if (n->parent != parent) out += " !parent";
    if (n->index_within_parent != index) out += " !index=" + std::to_string(n->index_within_parent);
    // The node's data is a union, so the type decides which member may be read; templates use the
    // element member, and text and comments share the text one.
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& e = n->v.element;
      out += " t=" + std::to_string(e.tag) + " s=" + at(e.start_pos) + " e=" + at(e.end_pos) +
             " ot=" + span(e.original_tag) + " oe=" + span(e.original_end_tag);
    } else if (n->type != GUMBO_NODE_DOCUMENT) {
      out += " s=" + at(n->v.text.start_pos) + " ot=" + span(n->v.text.original_text);
    }
    return out + "] ";
  }
  std::string of(const GumboAttribute& a) const {
    return "[A on=" + span(a.original_name) + " ov=" + span(a.original_value) + " ns=" + at(a.name_start) +
           " ne=" + at(a.name_end) + " vs=" + at(a.value_start) + " ve=" + at(a.value_end) + "] ";
  }
};

void write_errors(const GumboOutput& out, const Detail& d, std::string& text) {
  text += "#errors " + std::to_string(out.errors.length) + "\n";
  for (unsigned k = 0; k < out.errors.length; ++k) {
    const auto* e = static_cast<const GumboError*>(out.errors.data[k]);
    text += std::to_string(e->type) + " " + Detail::at(e->position);
    // The error holds only a pointer, hence the length of 0: just the offset tells something.
    if (e->original_text != nullptr) text += " at=" + d.span({e->original_text, 0});
    if (e->type == GUMBO_ERR_PARSER || e->type == GUMBO_ERR_UNACKNOWLEDGED_SELF_CLOSING_TAG) {
      const GumboParserError& p = e->v.parser;
      text += " token=" + std::to_string(p.input_type) + " tag=" + std::to_string(p.input_tag) +
              " mode=" + std::to_string(p.parser_state) + " stack=";
      for (unsigned s = 0; s < p.tag_stack.length; ++s) {
        if (s) text += ',';
        // The stack's entries are tag numbers stored in the pointers themselves, not addresses to
        // follow.
        text += std::to_string(reinterpret_cast<std::uintptr_t>(p.tag_stack.data[s]));
      }
    } else if (e->type == GUMBO_ERR_DUPLICATE_ATTR) {
      const GumboDuplicateAttrError& a = e->v.duplicate_attr;
      text += std::string(" name=") + (a.name ? a.name : "") + " first=" + std::to_string(a.original_index) +
              " again=" + std::to_string(a.new_index);
    }
    text += '\n';
  }
}

}  // namespace

// `data` must be the very buffer that was parsed, not an equal copy, or the spans in detail and
// errors would be measured from the wrong address.
std::string dump_tree(const GumboOutput& out, std::string_view data, bool fragment, DumpStyle style) {
  const Detail detail{data};
  std::string text;
  auto indent = [&text](std::size_t depth) {
    text += "| ";
    text.append(2 * depth, ' ');
  };

  // Only the children of `top` are pushed, so a fragment's root element gets no line of its own.
  const GumboNode* top = fragment ? out.root : out.document;
  if (style.detail) {
    text += "#root " + std::to_string(out.root->index_within_parent) + " " +
            detail.of(out.document, nullptr, static_cast<std::size_t>(-1)) +
            "quirks=" + std::to_string(out.document->v.document.doc_type_quirks_mode) + "\n";
  }
  // The doctype is kept in the document's fields, not among its children, so the walk below would
  // not meet it.
  if (!fragment && out.document->v.document.has_doctype) {
    const GumboDocument& doc = out.document->v.document;
    indent(0);
    text += std::string("<!DOCTYPE ") + doc.name;
    // One non-empty identifier is enough for both to be written, the other as "".
    if (*doc.public_identifier || *doc.system_identifier)
      text += std::string(" \"") + doc.public_identifier + "\" \"" + doc.system_identifier + "\"";
    text += ">\n";
  }

  // Depth first, by a stack of what remains to be written: a run of sibling text nodes (one
  // node in detail), or an element whose line comes next. No recursion: a case may nest deeply.
  struct Item {
    const GumboNode* parent;
    std::size_t first, count;  // children of `parent`'s children vector
    std::size_t depth;
  };
  auto children = [](const GumboNode* n) -> const GumboVector& {
    return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
  };
  std::vector<Item> stack;
  // Children are appended in order and then only the new part is reversed, so the first child is
  // popped first and the entries below keep their order. Text, whitespace, then an element become
  // the runs (0, 2) and (2, 1).
  auto push_children = [&](const GumboNode* parent, std::size_t depth) {
    const GumboVector& ch = children(parent);
    const std::size_t before = stack.size();
    for (std::size_t k = 0; k < ch.length;) {
      std::size_t run = 1;
      const auto* n = static_cast<const GumboNode*>(ch.data[k]);
      if (!style.detail && textual(n))
        while (k + run < ch.length && textual(static_cast<const GumboNode*>(ch.data[k + run]))) ++run;
      stack.push_back({parent, k, run, depth});
      k += run;
    }
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(before), stack.end());
  };
  push_children(top, 0);
  while (!stack.empty()) {
    // A copy, because push_children may overwrite or reallocate the stack while the item is still
    // in use.
    const Item item = stack.back();
    stack.pop_back();
    const GumboVector& ch = children(item.parent);
    const auto* n = static_cast<const GumboNode*>(ch.data[item.first]);
    indent(item.depth);
    if (style.detail) text += detail.of(n, item.parent, item.first);
    if (textual(n)) {
      text += '"';
      for (std::size_t k = item.first; k < item.first + item.count; ++k)
        text += static_cast<const GumboNode*>(ch.data[k])->v.text.text;
      text += "\"\n";
      continue;
    }
    if (n->type == GUMBO_NODE_COMMENT) {
      text += std::string("<!-- ") + n->v.text.text + " -->\n";
      continue;
    }
    const GumboElement& e = n->v.element;
    text += std::string("<") + element_prefix(e.tag_namespace) + cv::html::gumbo_element_name(e) + ">\n";
    std::vector<std::pair<std::string, const GumboAttribute*>> attributes;
    for (unsigned k = 0; k < e.attributes.length; ++k) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[k]);
      // The prefix is joined on before sorting, so the order follows the name as it is written,
      // such as "xlink href".
      attributes.emplace_back(attribute_prefix(a->attr_namespace) + std::string(a->name), a);
    }
    // html5lib sorts them by name; the detail keeps the parser's order, which a change could alter.
    if (!style.detail) std::sort(attributes.begin(), attributes.end());
    for (const auto& [name, a] : attributes) {
      indent(item.depth + 1);
      if (style.detail) text += detail.of(*a);
      text += name + "=\"" + a->value + "\"\n";
    }
    // A template's children sit one level deeper, under a "content" line: for a template at depth
    // 1, that line is at 2 and the children at 3.
    if (n->type == GUMBO_NODE_TEMPLATE) {
      indent(item.depth + 1);
      text += "content\n";
      push_children(n, item.depth + 2);
    } else {
      push_children(n, item.depth + 1);
    }
  }
  if (style.errors) write_errors(out, detail, text);
  return text;
}

}  // namespace cv::html5lib
