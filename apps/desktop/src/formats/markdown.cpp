#include "formats/markdown.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/ascii_text.hpp"
#include "formats/html.hpp"
#include "formats/utf8.hpp"

namespace cv::markdown {
namespace {

using ascii::is_alpha;
using ascii::is_space;
using html::Node;

bool is_any(std::string_view tag, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), tag) != names.end();
}

bool is_block(std::string_view tag) {
  return is_any(tag, {"p", "div", "section", "article", "header", "footer", "main", "aside", "nav",
                      "figure", "figcaption", "address", "details", "summary", "dl", "dt", "dd",
                      "form", "fieldset", "center", "hgroup"});
}

bool is_skipped(std::string_view tag) {
  return is_any(tag, {"script", "style", "noscript", "template", "head", "title", "iframe", "object",
                      "embed", "svg", "math", "canvas", "audio", "video", "select", "button",
                      "input", "textarea", "meta", "link"});
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t longest_run(std::string_view text, char c) {
  std::size_t longest = 0, run = 0;
  for (char x : text) {
    run = x == c ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

bool all_of(std::string_view word, char c) {
  return !word.empty() && word.find_first_not_of(c) == std::string_view::npos;
}

// True when `word`, first on a line, would open a block: a heading, a list item, a quote, a
// thematic break or setext underline, or a fence. The other block starts are escaped anyway.
std::size_t block_marker_at(std::string_view word) {
  if (word[0] == '>') return 0;
  if ((all_of(word, '#') && word.size() <= 6) || all_of(word, '-') || all_of(word, '=') || word == "+")
    return 0;
  if (word.starts_with("~~~")) return 0;
  std::size_t digits = 0;
  while (digits < word.size() && is_digit(word[digits])) ++digits;
  if (digits > 0 && digits <= 9 && digits + 1 == word.size() && (word[digits] == '.' || word[digits] == ')'))
    return digits;
  return std::string_view::npos;
}

// `&name;` or `&#…;`: a character reference the reader would decode.
bool starts_reference(std::string_view rest) {
  std::size_t i = 1;
  if (i < rest.size() && rest[i] == '#') ++i;
  std::size_t start = i;
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]))) ++i;
  return i > start && i < rest.size() && rest[i] == ';';
}

// One word of text. Only what would change meaning is escaped: emphasis, code and link
// punctuation anywhere, `<` and `&` where they would start markup, a block marker at the start
// of a line, `|` inside a table cell, and every other `~` of a run (two in a row strike through),
// counting a `~` written just before the word. `tilde`: whether a `~` stands just before the word;
// on return, whether the word ends in a bare one.
std::string escape_text(std::string_view text, bool line_start, bool in_cell, bool& tilde) {
  std::string out;
  out.reserve(text.size() + 2);
  std::size_t marker = line_start ? block_marker_at(text) : std::string_view::npos;
  bool bare_tilde = tilde;  // the character just written is a `~` left bare
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    bool escape = c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || i == marker ||
                  (c == '<' && (is_alpha(next) || next == '/' || next == '!' || next == '?')) ||
                  (c == '&' && starts_reference(text.substr(i))) || (c == '|' && in_cell) ||
                  (c == '~' && bare_tilde);
    if (escape) out += '\\';
    out += c;
    bare_tilde = c == '~' && !escape;
  }
  tilde = bare_tilde;
  return out;
}

bool is_ascii_punct(char32_t c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

}  // namespace

std::string link_destination(std::string_view href, bool in_cell) {
  bool pointy = std::any_of(href.begin(), href.end(), [](char c) {
    return (static_cast<unsigned char>(c) <= 0x20 && c != '\n' && c != '\r') || c == 0x7F || c == '(' || c == ')' ||
           c == '<' || c == '>';
  });
  std::string out = pointy ? "<" : "";
  for (std::size_t i = 0; i < href.size(); ++i) {
    char c = href[i];
    // No form of a destination holds a line break; an address parser drops it anyway.
    if (c == '\n' || c == '\r') continue;
    bool escapes_next = c == '\\' && (i + 1 == href.size() || is_ascii_punct(static_cast<unsigned char>(href[i + 1])));
    if ((pointy && (c == '<' || c == '>' || c == '\\')) || escapes_next || (c == '|' && in_cell) ||
        (c == '&' && starts_reference(href.substr(i))))
      out += '\\';
    out += c;
  }
  if (pointy) out += '>';
  return out;
}

namespace {

// A link title in double quotes: a quote inside is escaped, and so is a backslash that would
// escape what follows it (punctuation, or the closing quote).
std::string link_title(std::string_view title, bool in_cell) {
  std::string out = " \"";
  for (std::size_t i = 0; i < title.size(); ++i) {
    char c = title[i];
    bool escapes_next = c == '\\' && (i + 1 == title.size() || is_ascii_punct(static_cast<unsigned char>(title[i + 1])));
    if (c == '"' || escapes_next || (c == '|' && in_cell)) out += '\\';
    out += c == '\n' || c == '\r' ? ' ' : c;  // a line break could end the paragraph
  }
  out += '"';
  return out;
}

// A code span's backtick string is one longer than the longest run inside, so that no run
// inside closes it; with backticks inside it is padded with blanks, which the reader strips.
std::string code_span(std::string body, bool in_cell) {
  std::size_t run = longest_run(body, '`');
  std::string ticks(run == 0 ? 1 : run + 1, '`');
  std::string pad = run == 0 ? "" : " ";
  std::string out = ticks + pad;
  for (char c : body) {
    if (c == '|' && in_cell) out += '\\';
    out += c;
  }
  return out + pad + ticks;
}

// How many numbers counting up by one a table cell holds, in text alone (0: anything else). It
// stops at the first other character, and at a nested table, so no text is looked at twice.
std::size_t count_of_line_numbers(const html::Node& cell) {
  std::vector<const html::Node*> todo{&cell};
  long long previous = -1, value = -1;
  std::size_t count = 0;
  int digits = 0;
  auto end_number = [&] {
    if (digits == 0) return true;
    bool counts_up = previous < 0 || value == previous + 1;
    previous = value;
    value = -1;
    digits = 0;
    ++count;
    return counts_up;
  };
  while (!todo.empty()) {
    const html::Node* n = todo.back();
    todo.pop_back();
    if (n->is_text()) {
      for (char c : n->data()) {
        if (is_digit(c)) {
          if (++digits > 9) return 0;
          value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (!is_space(c) || !end_number()) {
          return 0;
        }
      }
      // A number ends with its text node: Chroma writes each line number in an element of its own.
      if (!end_number()) return 0;
    } else if (n->is_element()) {
      if (n->tag() == "table" || n->tag() == "img") return 0;
      for (std::size_t i = n->child_count(); i-- > 0;) todo.push_back(n->child(i));
    }
  }
  return count;
}

// A code block's text as a browser shows it: each `br` in it is a line break, beside the line
// breaks its text already holds, and a block inside it (a highlighter's line in a `div`) stands
// on lines of its own.
std::string code_text(const html::Node& pre) {
  std::string out;
  bool pending = false;  // a block ended: what follows starts a new line
  auto new_line = [&] {
    if (!out.empty() && out.back() != '\n') out += '\n';
  };
  struct Open {
    const html::Node* node;
    std::size_t next;
  };
  std::vector<Open> open{{&pre, 0}};
  while (!open.empty()) {
    Open& o = open.back();
    if (o.next == o.node->child_count()) {
      if (o.node != &pre && o.node->is_element() && (is_block(o.node->tag()) || is_any(o.node->tag(), {"li", "tr", "pre"})))
        pending = true;
      open.pop_back();
      continue;
    }
    const html::Node* c = o.node->child(o.next++);
    if (c->is_text()) {
      if (c->data().empty()) continue;
      if (pending) new_line();
      pending = false;
      out += c->data();
    } else if (c->is_html("br")) {
      out += '\n';
      pending = false;
    } else if (c->is_element()) {
      if (is_block(c->tag()) || is_any(c->tag(), {"li", "tr", "pre"})) new_line();
      open.push_back({c, 0});
    }
  }
  return out;
}

// The first code block in a table cell, not looking into nested tables.
const html::Node* code_block_in(const html::Node& cell) {
  std::vector<const html::Node*> todo{&cell};
  while (!todo.empty()) {
    const html::Node* n = todo.back();
    todo.pop_back();
    if (n->is_html("pre")) return n;
    if (n != &cell && n->is_html("table")) continue;
    for (std::size_t i = n->child_count(); i-- > 0;)
      if (n->child(i)->is_element()) todo.push_back(n->child(i));
  }
  return nullptr;
}

// A highlighter's line-number column: a cell of numbers counting up by one, as many as the lines
// of the code block in the cell after it.
bool holds_line_numbers(const html::Node& cell) {
  std::size_t numbers = count_of_line_numbers(cell);
  if (numbers == 0) return false;
  const html::Node* next = cell.next_sibling();
  while (next && !next->is_element()) next = next->next_sibling();
  if (!next || !(next->is_html("td") || next->is_html("th"))) return false;
  const html::Node* pre = code_block_in(*next);
  if (!pre) return false;
  std::string code = code_text(*pre);
  while (!code.empty() && code.back() == '\n') code.pop_back();
  return numbers == static_cast<std::size_t>(std::count(code.begin(), code.end(), '\n')) + 1;
}

// The tables that hold a code block (a highlighter's listing, the line numbers in a cell beside
// the code): a fence cannot stand inside a table row, so these are written as their blocks.
// A table around such a table is one too. One walk over the page: each table is marked once.
std::unordered_set<const html::Node*> tables_holding_code(const html::Node& body) {
  std::unordered_set<const html::Node*> marked;
  std::vector<const html::Node*> open_tables;
  struct Frame {
    const html::Node* node;
    std::size_t next_child;
  };
  std::vector<Frame> stack{{&body, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_child == f.node->child_count()) {
      if (!open_tables.empty() && open_tables.back() == f.node) open_tables.pop_back();
      stack.pop_back();
      continue;
    }
    const html::Node* c = f.node->child(f.next_child++);
    if (!c->is_element() || c->ns() != html::Namespace::Html || is_skipped(c->tag())) continue;
    if (c->tag() == "pre") {
      for (auto t = open_tables.rbegin(); t != open_tables.rend() && marked.insert(*t).second; ++t) {
      }
      continue;
    }
    if (c->tag() == "table") open_tables.push_back(c);
    stack.push_back({c, 0});
  }
  return marked;
}

// The most cells any row of a table has: the header row and the delimiter row are made as wide,
// since a reader drops the cells of every row past the header's width.
int table_width(const html::Node& table) {
  int width = 0;
  auto row = [&](const html::Node& tr) {
    int cells = 0;
    for (std::size_t i = 0; i < tr.child_count(); ++i)
      if (tr.child(i)->is_html("td") || tr.child(i)->is_html("th")) ++cells;
    width = std::max(width, cells);
  };
  for (std::size_t i = 0; i < table.child_count(); ++i) {
    const html::Node* c = table.child(i);
    if (c->is_html("tr")) row(*c);
    else if (c->is_html("thead") || c->is_html("tbody") || c->is_html("tfoot"))
      for (std::size_t j = 0; j < c->child_count(); ++j)
        if (c->child(j)->is_html("tr")) row(*c->child(j));
  }
  return width;
}

// How a reader classes the character beside an emphasis delimiter (0: the start or end of the
// line), as markdown-it does: Unicode space separators and ASCII blanks; Unicode punctuation and
// symbols.
enum class Flank { Space, Punct, Other };
Flank flank_class(char32_t c) {
  if (c == 0 || c == ' ' || (c >= '\t' && c <= '\r')) return Flank::Space;
  if (c < 0x80) return is_ascii_punct(c) ? Flank::Punct : Flank::Other;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
      return Flank::Space;
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return Flank::Punct;
    default:
      return Flank::Other;
  }
}

// The language of a code block, from a `language-…` class on the pre or its code element.
std::string code_language(const html::Node& pre) {
  auto from = [](const html::Node& n) -> std::string {
    std::string cls = n.attribute("class").value_or("");
    std::size_t at = cls.find("language-");
    while (at != std::string::npos && at > 0 && !is_space(cls[at - 1])) at = cls.find("language-", at + 1);
    if (at == std::string::npos) return {};
    std::size_t start = at + 9, end = start;
    while (end < cls.size() && !is_space(cls[end]) && cls[end] != '`') ++end;
    return cls.substr(start, end - start);
  };
  std::string lang = from(pre);
  for (std::size_t i = 0; lang.empty() && i < pre.child_count(); ++i) {
    const html::Node* c = pre.child(i);
    if (c->is_element() && c->tag() == "code") lang = from(*c);
  }
  return lang;
}

// Writes Markdown with pending breaks: block boundaries ask for one or two line ends, which are
// written only when more content follows, each new line starting with the current prefix
// (quote markers and list indentation).
class Writer {
 public:
  std::string out;

  void request_break(int lines) {
    pending_space_ = false;
    if (!out.empty() && !hold_breaks_) pending_break_ = std::max(pending_break_, lines);
  }
  // Right after a list marker: the item's first block starts on the marker's line.
  void hold_breaks() { hold_breaks_ = true; }
  void release_breaks() { hold_breaks_ = false; }
  bool pending_space() const { return pending_space_; }
  void space() {
    if (!suppress_space_ && !at_line_start()) pending_space_ = true;
  }
  // Content; a pending break or space goes before it.
  void write(std::string_view text) {
    if (text.empty()) return;
    if (out.empty()) {
      out = prefix();
      line_start_ = out.size();
    }
    flush();
    if (pending_space_ && !at_line_start()) out += ' ';
    pending_space_ = false;
    suppress_space_ = false;
    hold_breaks_ = false;
    backslashes_end_ = std::string::npos;
    out += text;
  }
  // Text right after an opening marker: leading blanks are dropped.
  void suppress_space() {
    suppress_space_ = true;
    pending_space_ = false;
  }
  // A closing marker sticks to what it closes; a blank pending before it goes after it.
  void close_marker(std::string_view marker) {
    out += marker;
    backslashes_end_ = std::string::npos;
  }
  // A hard line end inside a block (br, lines of code). A blank line (an empty line of code)
  // carries the prefix without its trailing blanks, as blank lines between blocks do.
  void line_end(bool hard, bool blank = false) {
    backslashes_end_ = std::string::npos;
    if (hard) out += "  ";
    out += '\n';
    out += blank ? blank_prefix() : std::string_view(prefix());
    line_start_ = out.size();
    pending_space_ = false;
    hold_breaks_ = false;
  }
  // A hard line end written as a backslash, the other hard break: on a line that holds nothing
  // else, the two blanks would leave it blank, and a blank line ends the paragraph. Should the
  // paragraph end right after all, a backslash there would show: those lines get their blanks
  // back.
  void backslash_line_end() {
    std::size_t at = out.size() == backslashes_end_ ? backslashes_at_ : out.size();
    std::size_t lines = out.size() == backslashes_end_ ? backslash_lines_ + 1 : 1;
    out += '\\';
    line_end(false);
    backslashes_at_ = at;
    backslashes_end_ = out.size();
    backslash_lines_ = lines;
  }
  bool line_empty() const { return out.size() == line_start_; }
  // An empty `p` marks a flattened level: it and every level inside it add nothing.
  void push_prefix(std::string_view p) {
    prefix_sizes_.push_back(p.size());
    prefix_ += p;
    if (p.empty()) ++flattened_levels_;
  }
  void pop_prefix() {
    if (prefix_sizes_.empty()) return;
    if (prefix_sizes_.back() == 0) --flattened_levels_;
    prefix_.resize(prefix_.size() - prefix_sizes_.back());
    prefix_sizes_.pop_back();
  }
  // Levels of quotes and list items whose prefixes are in force, flattened ones included.
  std::size_t prefix_levels() const { return prefix_sizes_.size(); }
  std::size_t prefix_bytes() const { return prefix_.size(); }
  bool inside_flattened_level() const { return flattened_levels_ > 0; }
  // Block boundaries written so far: a span whose delimiters have one between them is not read
  // as one.
  std::size_t block_breaks() const { return block_breaks_; }

  // Replaces `size` bytes of the output at `at` once the whole text is written, so that the
  // places recorded in it stay where they are meanwhile and each text is rebuilt once.
  void edit_later(std::size_t at, std::size_t size, std::string_view text) {
    edits_.push_back({at, size, std::string(text)});
  }
  // Drops the output from `size` on, with the edits recorded there. Only what was written last
  // is dropped (the blanks at the end), and edits go to places written before it, so only the
  // last edits are looked at.
  void truncate(std::size_t size) {
    out.resize(size);
    while (!edits_.empty() && edits_.back().at >= size) edits_.pop_back();
  }
  bool at_line_start() const { return out.empty() || out.size() == line_start_ || pending_break_ > 0; }
  // Where a block marker in text would be read as one: a line start or right after a list marker.
  bool at_block_start() const { return at_line_start() || hold_breaks_; }
  // A prefix that starts a block (a quote): the pending break is written with the outer prefix,
  // so no blank line carries the new marker, and the block's first line starts at once.
  void open_prefix(std::string_view p) {
    if (!out.empty()) {
      flush();
      out += p;
      line_start_ = out.size();
      hold_breaks_ = true;
    }
    push_prefix(p);
  }

  std::string finish() {
    unbackslash_ending_lines();
    std::size_t end = out.size();
    while (end > 0 && is_space(out[end - 1])) --end;
    truncate(end);
    if (edits_.empty()) return std::move(out);
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    std::string text;
    std::size_t grown = 0;
    for (const Edit& e : edits_) grown += e.text.size();
    text.reserve(out.size() + grown);
    std::size_t from = 0;
    for (const Edit& e : edits_) {
      text.append(out, from, e.at - from);
      text += e.text;
      from = e.at + e.size;
    }
    text.append(out, from);
    return text;
  }

 private:
  struct Edit {
    std::size_t at, size;
    std::string text;
  };
  const std::string& prefix() const { return prefix_; }
  std::string_view blank_prefix() const {
    std::string_view blank = prefix_;
    while (!blank.empty() && blank.back() == ' ') blank.remove_suffix(1);
    return blank;
  }
  void unbackslash_ending_lines() {
    if (out.size() != backslashes_end_) return;
    truncate(backslashes_at_);
    for (std::size_t i = 0; i < backslash_lines_; ++i) line_end(true);
  }
  void flush() {
    if (pending_break_ == 0) return;
    unbackslash_ending_lines();
    const std::string& p = prefix();
    std::string_view blank = blank_prefix();
    // Trailing blanks of the line being ended are dropped.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    for (int i = 1; i < pending_break_; ++i) {
      out += '\n';
      out += blank;
    }
    out += '\n';
    out += p;
    line_start_ = out.size();
    pending_break_ = 0;
    ++block_breaks_;
  }

  std::string prefix_;  // quote markers and list indentation, outermost first
  std::vector<std::size_t> prefix_sizes_;
  std::size_t flattened_levels_ = 0;
  std::size_t block_breaks_ = 0;
  std::vector<Edit> edits_;  // in the order recorded
  std::size_t line_start_ = 0;
  // While the output ends in a run of backslash line ends: where it starts and ends, its lines.
  std::size_t backslashes_at_ = 0, backslashes_end_ = std::string::npos, backslash_lines_ = 0;
  int pending_break_ = 0;
  bool pending_space_ = false;
  bool suppress_space_ = false;
  bool hold_breaks_ = false;
};

}  // namespace

std::string image_description(std::string_view alt, bool in_cell) {
  // Brackets that pair stay as they are (some readers drop an escaped one from the alternative
  // text); the others are escaped.
  std::vector<bool> paired(alt.size(), false);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < alt.size(); ++i) {
    if (alt[i] == '\\' && i + 1 < alt.size() && is_ascii_punct(static_cast<unsigned char>(alt[i + 1]))) ++i;
    else if (alt[i] == '[') open.push_back(i);
    else if (alt[i] == ']' && !open.empty()) {
      paired[open.back()] = paired[i] = true;
      open.pop_back();
    }
  }
  std::string out;
  for (std::size_t i = 0; i < alt.size(); ++i) {
    char c = alt[i];
    bool escapes_next = c == '\\' && (i + 1 == alt.size() || is_ascii_punct(static_cast<unsigned char>(alt[i + 1])));
    if (((c == '[' || c == ']') && !paired[i]) || escapes_next || (c == '|' && in_cell)) out += '\\';
    out += c == '\n' || c == '\r' ? ' ' : c;  // a line break could end the image's paragraph
  }
  return out;
}

namespace {

std::string image_markdown(const Node& img, bool in_cell) {
  if (img.has_attribute("width") || img.has_attribute("height") || img.has_attribute("align")) {
    std::string tag = "<img";
    for (const auto& a : img.attributes()) {
      char quote = a.value.find('"') == std::string::npos ? '"' : '\'';
      tag += ' ';
      tag += a.name;
      tag += '=';
      tag += quote;
      // A line break could end the paragraph, and a `|` a table cell, around the tag (in an
      // address it is written as the same address, percent-encoded: the note's image step reads
      // addresses as written).
      for (char c : a.value) {
        if (c == '\n' || c == '\r') tag += "&#10;";
        else if (c == '|' && in_cell) tag += a.name == "src" ? "%7C" : "&#124;";
        else tag += c;
      }
      tag += quote;
    }
    tag += " />";
    return tag;
  }
  const std::string src = img.attribute("src").value_or("");
  auto title = img.attribute("title");
  // Before a title an empty source is written `<>`: the title would be read as the source.
  std::string md = "![" + image_description(img.attribute("alt").value_or(""), in_cell) + "](" +
                   (src.empty() && title ? "<>" : link_destination(src, in_cell));
  if (title) md += link_title(*title, in_cell);
  md += ")";
  return md;
}

// The three kinds of emphasis: the delimiter a reader pairs, and the raw HTML written instead
// where the delimiters could not be read as opening and closing.
enum class Emphasis { Em, Strong, Del };
struct EmphasisForm {
  std::string_view delimiter, open_tag, close_tag;
};
constexpr EmphasisForm kEmphasisForms[] = {
    {"*", "<em>", "</em>"}, {"**", "<strong>", "</strong>"}, {"~~", "<s>", "</s>"}};
const EmphasisForm& form_of(Emphasis e) { return kEmphasisForms[static_cast<int>(e)]; }

class Converter {
 public:
  std::string run(const Node& body) {
    listings_ = tables_holding_code(body);
    struct Frame {
      const Node* node;
      std::size_t next_child;
    };
    std::vector<Frame> stack;
    stack.push_back({&body, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next_child < f.node->child_count()) {
        const Node* child = f.node->child(f.next_child++);
        if (enter(*child)) stack.push_back({child, 0});
      } else {
        const Node* done = f.node;
        stack.pop_back();
        if (!stack.empty()) leave(*done);
      }
    }
    settle_emphasis(true);
    return w_.finish();
  }

 private:
  static constexpr std::size_t kNone = std::string::npos;
  struct Marker {
    std::string_view text;     // the opening marker
    std::size_t span = kNone;  // the emphasis span it opens, if any
    std::size_t open_at = kNone;  // size of the output before the opening marker, once written
    std::size_t content_at = kNone;
  };
  // An emphasis element written with delimiters, kept until the characters on both sides of
  // both delimiters are known. Places are in the output as written (edits wait to the end).
  struct Span {
    Emphasis kind;
    std::size_t open_at, content_at;
    std::size_t close_at, close_end;
    std::size_t breaks_at_open;
    bool crosses_blocks = false;
    bool html = false;
    // What a reader sees inside the delimiters, looking through the delimiters of spans nested
    // right there; known once settled.
    char32_t first = 0, last = 0;
    std::optional<char32_t> before;  // and before the opening one
  };
  // The largest marker number CommonMark reads: nine digits.
  static constexpr long long kMaxOrdinal = 999'999'999;
  struct List {
    bool ordered;
    long long next;
  };
  struct Table {
    bool listing = false;  // written as its blocks, not as a table
    int width = 0;         // the most cells of any row
    int rows = 0;
    int cells_in_row = 0;
    int header_cells = 0;
  };

  bool in_cell() const { return cell_owner_ != nullptr; }

  // Quotes and list items nest in Markdown by repeating their markers or indentation on every
  // line they hold, so a page of a thousand nested quotes around a block of short lines would
  // give a note a thousand times its size. Readers do not follow that far anyway: markdown-it in
  // its CommonMark mode stops reading the rest of a note 20 blocks deep (a list level takes two,
  // the list and its item; a quote one; the paragraph inside one more), and past a few levels
  // the text column is too narrow to read. So only the outer kMaxPrefixLevels quotes and items
  // get their own marker and indentation, and only while their prefix stays within
  // kMaxPrefixBytes, the width of eight quote markers (list markers of nine digits are eleven
  // columns wide); deeper ones are flattened: a quote is written as a plain block inside the
  // innermost kept one, an item as one more item at the innermost kept indentation. Each line
  // then costs at most a fixed prefix.
  static constexpr std::size_t kMaxPrefixLevels = 8;
  static constexpr std::size_t kMaxPrefixBytes = 16;
  bool prefix_level_kept(std::size_t width) const {
    return !w_.inside_flattened_level() && w_.prefix_levels() < kMaxPrefixLevels &&
           w_.prefix_bytes() + width <= kMaxPrefixBytes;
  }

  void block_break(int lines) {
    if (in_cell()) w_.space();
    else w_.request_break(lines);
  }

  void text(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size()) {
      if (is_space(data[i])) {
        while (i < data.size() && is_space(data[i])) ++i;
        w_.space();
      } else {
        std::size_t start = i;
        while (i < data.size() && !is_space(data[i])) ++i;
        write_markers();
        bool line_start = w_.at_block_start() && !(w_.pending_space() && !w_.at_line_start());
        // A `~` right after one already written would run on with it into a longer run.
        bool tilde = !w_.at_line_start() && !w_.pending_space() && w_.out.back() == '~';
        w_.write(escape_text(data.substr(start, i - start), line_start, in_cell(), tilde));
        bare_tilde_at_ = tilde ? w_.out.size() - 1 : kNone;
      }
    }
  }

  // An opening marker is written with the first content inside it, so that a blank or a line
  // break before that stands outside it, where a reader keeps it: inside, the blank went with the
  // delimiter and the words beside ran together, and a line break left the opening tag of raw
  // HTML alone on its line, a block of HTML that showed the Markdown after it as typed. An
  // element that holds nothing writes nothing.
  void open_marker(std::string_view m, std::size_t span = kNone) { markers_.push_back({m, span}); }
  // Writes the markers opened and not written yet, right before content.
  void write_markers() {
    for (; written_markers_ < markers_.size(); ++written_markers_) {
      Marker& mk = markers_[written_markers_];
      if (mk.text.empty()) continue;
      Span* span = mk.span == kNone ? nullptr : &spans_[mk.span];
      if (span && span->kind == Emphasis::Del && !w_.pending_space()) escape_tilde_before_delimiter();
      w_.write(mk.text);
      mk.content_at = w_.out.size();
      // write() may have put a blank before the marker: the mark starts at the marker itself.
      mk.open_at = mk.content_at - mk.text.size();
      w_.suppress_space();
      if (!span) continue;
      span->open_at = mk.open_at;
      span->content_at = mk.content_at;
      span->breaks_at_open = w_.block_breaks();
      span_open_at_[mk.open_at] = mk.span;
      span_content_at_[mk.content_at] = mk.span;
    }
  }
  // Takes the innermost mark; one never written (its element held nothing) gives nullopt.
  std::optional<Marker> take_marker() {
    Marker mk = markers_.back();
    markers_.pop_back();
    if (written_markers_ > markers_.size()) {
      written_markers_ = markers_.size();
      return mk;
    }
    return std::nullopt;
  }
  // A `~` of text left bare at the end of the output would run on with a strikethrough delimiter
  // written now into a longer run (three open a code fence at the start of a line).
  void escape_tilde_before_delimiter() {
    if (bare_tilde_at_ == kNone || bare_tilde_at_ + 1 != w_.out.size()) return;
    w_.edit_later(bare_tilde_at_, 0, "\\");
    bare_tilde_at_ = kNone;
  }

  // --- emphasis ---
  // A delimiter run opens only when left-flanking and closes only when right-flanking, judged by
  // the characters on either side: `**Note:**Text` or `say**"x"**here` leave the asterisks as
  // text. Where a span's delimiters would not pair, it is written as raw inline HTML, which a
  // reader takes as it stands. Asterisks of two spans side by side (`**a****b**`) run together
  // and are not read as two spans either, nor are delimiters with a block boundary between them.
  // The choice waits until the character after the closing delimiter is written; the delimiters
  // of spans nested right at a delimiter are looked through as the reader looks through one
  // longer run.
  void open_emphasis(Emphasis kind) {
    // A strikethrough inside another adds nothing to what a reader sees; its delimiters beside
    // the outer one's would make one longer run (a code fence at the start of a line).
    if (kind == Emphasis::Del && dels_open_++ > 0) {
      markers_.push_back({"", kNone});
      return;
    }
    Span span{};
    span.kind = kind;
    spans_.push_back(span);
    open_marker(form_of(kind).delimiter, spans_.size() - 1);
  }
  void close_emphasis() {
    const Marker& last = markers_.back();
    if (last.text.empty() || spans_[last.span].kind == Emphasis::Del) --dels_open_;
    std::optional<Marker> mk = take_marker();
    if (!mk || mk->span == kNone) return;
    Span& s = spans_[mk->span];
    s.crosses_blocks = w_.block_breaks() != s.breaks_at_open;
    if (s.kind == Emphasis::Del) escape_tilde_before_delimiter();
    close_after_fence();
    s.close_at = w_.out.size();
    w_.close_marker(form_of(s.kind).delimiter);
    s.close_end = w_.out.size();
    span_close_end_[s.close_end] = mk->span;
    pending_.push_back(mk->span);
    settle_emphasis(false);
  }
  // Delimiters of one character run together: a reader takes `***` as one run.
  static bool same_run(const Span& a, const Span& b) { return (a.kind == Emphasis::Del) == (b.kind == Emphasis::Del); }
  template <class Map>
  const Span* span_at(const Map& map, std::size_t at) const {
    auto it = map.find(at);
    return it == map.end() ? nullptr : &spans_[it->second];
  }
  char32_t char_after(std::size_t at) const {
    return at < w_.out.size() ? utf8::decode_at(w_.out, at, utf8::BadBytes::CutIsReplacement).value : 0;
  }
  char32_t char_before(std::size_t at) const {
    if (at == 0) return 0;
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(w_.out[start]) & 0xC0) == 0x80) --start;
    return utf8::decode_at(std::string_view(w_.out).substr(0, at), start, utf8::BadBytes::CutIsReplacement).value;
  }
  // The character before a span's opening delimiter, through the openers of the spans it is the
  // first thing of (a span not yet settled counts as delimiters: if it turns to HTML, its `>`
  // only helps).
  char32_t before(std::size_t index) {
    std::vector<std::size_t> chain;
    char32_t c = 0;
    for (std::size_t i = index;;) {
      const Span& s = spans_[i];
      if (s.before) {
        c = *s.before;
        break;
      }
      chain.push_back(i);
      if (auto it = span_content_at_.find(s.open_at); it != span_content_at_.end()) {
        if (same_run(spans_[it->second], s)) {
          i = it->second;
          continue;
        }
        c = static_cast<unsigned char>(form_of(spans_[it->second].kind).delimiter[0]);
        break;
      }
      if (const Span* sibling = span_at(span_close_end_, s.open_at))
        c = sibling->html ? U'>' : static_cast<char32_t>(form_of(sibling->kind).delimiter.back());
      else
        c = char_before(s.open_at);
      break;
    }
    for (std::size_t i : chain) spans_[i].before = c;
    return c;
  }
  // Settles the closed spans whose following character is known (all of them at the end).
  void settle_emphasis(bool at_end) {
    if (pending_.empty()) return;
    // What follows each closing delimiter, through the closing delimiters of the spans around
    // it; walked from the outermost so that each is looked at once.
    struct Next {
      bool known;
      char32_t c;
      bool run_on;  // an opening delimiter of another span, of the same character
    };
    std::vector<Next> next(pending_.size());
    for (std::size_t k = pending_.size(); k-- > 0;) {
      const Span& s = spans_[pending_[k]];
      if (k + 1 < pending_.size() && spans_[pending_[k + 1]].close_at == s.close_end) {
        const Span& around = spans_[pending_[k + 1]];
        next[k] = same_run(around, s) ? next[k + 1]
                                       : Next{true, static_cast<unsigned char>(form_of(around.kind).delimiter[0]), false};
      } else if (s.close_end >= w_.out.size()) {
        next[k] = {at_end, 0, false};
      } else if (const Span* o = span_at(span_open_at_, s.close_end)) {
        next[k] = {true, static_cast<char32_t>(form_of(o->kind).delimiter[0]), same_run(*o, s)};
      } else {
        next[k] = {true, char_after(s.close_end), false};
      }
    }
    std::size_t settled = 0;
    for (; settled < pending_.size() && next[settled].known; ++settled) {
      std::size_t index = pending_[settled];
      char32_t p = before(index);
      Span& s = spans_[index];
      const Span* inner_first = span_at(span_open_at_, s.content_at);
      s.first = !inner_first              ? char_after(s.content_at)
                : inner_first->html       ? U'<'
                : same_run(*inner_first, s) ? inner_first->first
                                          : static_cast<unsigned char>(form_of(inner_first->kind).delimiter[0]);
      const Span* inner_last = span_at(span_close_end_, s.close_at);
      s.last = !inner_last              ? char_before(s.close_at)
               : inner_last->html       ? U'>'
               : same_run(*inner_last, s) ? inner_last->last
                                         : static_cast<unsigned char>(form_of(inner_last->kind).delimiter[0]);
      Flank before_open = flank_class(p), after_open = flank_class(s.first);
      Flank before_close = flank_class(s.last), after_close = flank_class(next[settled].c);
      bool opens = after_open != Flank::Space && (after_open != Flank::Punct || before_open != Flank::Other);
      bool closes = before_close != Flank::Space && (before_close != Flank::Punct || after_close != Flank::Other);
      bool runs_on = next[settled].run_on && s.kind != Emphasis::Del;
      if (opens && closes && !runs_on && !s.crosses_blocks) continue;
      s.html = true;
      const EmphasisForm& f = form_of(s.kind);
      w_.edit_later(s.open_at, f.delimiter.size(), f.open_tag);
      w_.edit_later(s.close_at, f.delimiter.size(), f.close_tag);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(settled));
  }

  void code_block(const Node& pre) {
    block_break(2);
    std::string code = code_text(pre);
    while (!code.empty() && code.back() == '\n') code.pop_back();
    // The fence is one backtick longer than the longest run inside the code, and at least three.
    std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
    w_.write(fence + code_language(pre));
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = code.find('\n', start);
      std::string_view line = std::string_view(code).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      w_.line_end(false, line.empty());
      w_.out += line;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    w_.line_end(false);
    w_.out += fence;
    fence_end_ = w_.out.size();
    block_break(2);
  }
  // A closing marker right after a code block's fence would lengthen the fence's line, which then
  // no longer closes it: the code block would take the rest of the note. It goes on a line of its
  // own.
  void close_after_fence() {
    if (w_.out.size() == fence_end_) w_.line_end(false);
  }

  // Blanks at the edges of the code stand outside it: a reader strips one from each side of a
  // span that has both, and the words beside it would run on.
  void inline_code(const Node& code) {
    std::string body = code.text_content();
    for (char& c : body)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    std::size_t start = 0, end = body.size();
    while (start < end && is_space(body[start])) ++start;
    while (end > start && is_space(body[end - 1])) --end;
    if (start > 0) w_.space();
    if (start < end) {
      write_markers();
      w_.write(code_span(body.substr(start, end - start), in_cell()));
    }
    if (end < body.size()) w_.space();
  }

  static int heading_level(std::string_view t) {
    return t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6' ? t[1] - '0' : 0;
  }
  // A heading's text ending in blanks and `#` would lose the `#`s: a reader takes them for the
  // optional closing sequence.
  void end_heading() {
    if (in_cell() || heading_marker_end_ == kNone) return;
    const std::string& out = w_.out;
    std::size_t run = out.size();
    while (run > heading_marker_end_ && out[run - 1] == '#') --run;
    if (run < out.size() && run > heading_marker_end_ && (out[run - 1] == ' ' || out[run - 1] == '\t'))
      w_.edit_later(run, 0, "\\");
    heading_marker_end_ = kNone;
  }

  // Returns true when the children are to be visited.
  bool enter(const Node& n) {
    if (n.is_text()) {
      text(n.data());
      return false;
    }
    if (!n.is_element()) return false;
    if (n.ns() != html::Namespace::Html) return false;
    const std::string& t = n.tag();
    if (is_skipped(t)) return false;
    if (t == "img") {
      write_markers();
      w_.write(image_markdown(n, in_cell()));
      return false;
    }
    if (t == "br") {
      // A table row and a heading are one line each: a line break there is a space.
      if (in_cell() || heading_marker_end_ != kNone) w_.space();
      // An empty line inside emphasis or a link would end the paragraph between its delimiters,
      // which a reader then shows as typed.
      else if (written_markers_ > 0 && w_.line_empty()) w_.backslash_line_end();
      else w_.line_end(true);
      return false;
    }
    if (t == "hr") {
      block_break(2);
      w_.write("---");
      block_break(2);
      return false;
    }
    if (t == "pre") {
      code_block(n);
      return false;
    }
    if (t == "code" || t == "kbd" || t == "samp") {
      inline_code(n);
      return false;
    }
    if (int level = heading_level(t)) {
      block_break(2);
      if (!in_cell()) {
        w_.write(std::string(level, '#'));
        heading_marker_end_ = w_.out.size();
        w_.space();
      }
      return true;
    }
    if (t == "em" || t == "i" || t == "cite") {
      open_emphasis(Emphasis::Em);
      return true;
    }
    if (t == "strong" || t == "b") {
      open_emphasis(Emphasis::Strong);
      return true;
    }
    if (t == "del" || t == "s" || t == "strike") {
      open_emphasis(Emphasis::Del);
      return true;
    }
    if (t == "a") {
      open_marker("[");
      return true;
    }
    if (t == "blockquote") {
      block_break(2);
      if (in_cell()) return true;
      if (prefix_level_kept(2)) w_.open_prefix("> ");
      else w_.push_prefix("");
      return true;
    }
    if (t == "ul" || t == "ol") {
      block_break(lists_.empty() ? 2 : 1);
      lists_.push_back({t == "ol", list_start(n)});
      return true;
    }
    if (t == "li") {
      block_break(1);
      if (in_cell()) return true;
      std::string marker = "- ";
      if (!lists_.empty() && lists_.back().ordered) {
        List& list = lists_.back();
        marker = std::to_string(list.next) + ". ";
        // A reader numbers the items from the first one's number; the others only have to be
        // markers it reads, so the count stops at the largest.
        list.next = std::min(list.next + 1, kMaxOrdinal);
      }
      bool kept = prefix_level_kept(marker.size());
      w_.write(marker);
      w_.suppress_space();
      w_.hold_breaks();
      w_.push_prefix(kept ? std::string(marker.size(), ' ') : std::string());
      return true;
    }
    if (t == "table") {
      block_break(2);
      Table table;
      table.listing = !in_cell() && listings_.contains(&n);
      if (!table.listing && !in_cell()) table.width = table_width(n);
      tables_.push_back(table);
      return true;
    }
    if (t == "tr" && !tables_.empty() && !in_cell()) {
      if (tables_.back().listing) {
        block_break(2);
        return true;
      }
      w_.request_break(1);
      w_.write("|");
      tables_.back().cells_in_row = 0;
      return true;
    }
    if ((t == "td" || t == "th") && !tables_.empty() && !in_cell()) {
      if (tables_.back().listing) {
        if (holds_line_numbers(n)) return false;
        block_break(2);
        return true;
      }
      w_.write(" ");
      w_.suppress_space();
      ++tables_.back().cells_in_row;
      cell_owner_ = &n;
      return true;
    }
    if (is_block(t)) block_break(2);
    return true;
  }

  // An ordered list's first number as a reader can read it: from 0 to nine digits.
  static long long list_start(const Node& list) {
    auto s = list.attribute("start");
    if (!s) return 1;
    std::size_t i = 0;
    while (i < s->size() && is_space((*s)[i])) ++i;
    bool negative = i < s->size() && (*s)[i] == '-';
    if (i < s->size() && ((*s)[i] == '-' || (*s)[i] == '+')) ++i;
    if (i == s->size() || !is_digit((*s)[i])) return 1;
    long long value = 0;
    for (; i < s->size() && is_digit((*s)[i]); ++i) value = std::min(value * 10 + ((*s)[i] - '0'), kMaxOrdinal);
    return negative ? 0 : value;
  }

  void leave(const Node& n) {
    if (!n.is_element()) return;
    const std::string& t = n.tag();
    if (heading_level(t)) {
      end_heading();
      block_break(2);
    } else if (t == "em" || t == "i" || t == "cite" || t == "strong" || t == "b" || t == "del" || t == "s" ||
               t == "strike") {
      close_emphasis();
    } else if (t == "a") {
      std::string href = n.attribute("href").value_or("");
      auto mk = take_marker();
      if (!mk) return;
      if (href.empty()) {
        // No target: the link text stays as plain text.
        w_.edit_later(mk->open_at, 1, "");
      } else {
        // An exclamation mark right before would make the link an image; as a character
        // reference it is still the mark, and no image pattern sees `![`.
        if (mk->open_at > 0 && w_.out[mk->open_at - 1] == '!') w_.edit_later(mk->open_at - 1, 1, "&#33;");
        std::string tail = "](" + link_destination(href, in_cell());
        if (auto title = n.attribute("title")) tail += link_title(*title, in_cell());
        tail += ")";
        close_after_fence();
        w_.close_marker(tail);
      }
    } else if (t == "blockquote") {
      // A quote that held nothing holds no breaks: the next block goes below it, not into it.
      w_.release_breaks();
      block_break(2);
      if (!in_cell()) w_.pop_prefix();
    } else if (t == "ul" || t == "ol") {
      if (!lists_.empty()) lists_.pop_back();
      block_break(lists_.empty() ? 2 : 1);
    } else if (t == "li") {
      if (!in_cell()) w_.pop_prefix();
      w_.release_breaks();
      block_break(1);
    } else if (t == "table") {
      if (!tables_.empty()) tables_.pop_back();
      block_break(2);
    } else if (t == "tr" && !tables_.empty() && !in_cell()) {
      Table& tb = tables_.back();
      if (tb.listing) {
        block_break(2);
        return;
      }
      if (tb.cells_in_row == 0) {
        w_.out += " |";
        tb.cells_in_row = 1;
      }
      if (++tb.rows == 1) {
        for (; tb.cells_in_row < tb.width; ++tb.cells_in_row) w_.out += "  |";
        tb.header_cells = tb.cells_in_row;
        w_.line_end(false);
        w_.out += "|";
        for (int i = 0; i < tb.header_cells; ++i) w_.out += " --- |";
      }
      w_.request_break(1);
    } else if ((t == "td" || t == "th") && !tables_.empty() && tables_.back().listing && !in_cell()) {
      block_break(2);
    } else if ((t == "td" || t == "th") && in_cell() && cell_owner_ == &n) {
      cell_owner_ = nullptr;
      w_.close_marker(" |");
      // A header cell spanning columns: the columns it spans get empty header cells, so that
      // the cells of the rows below stay under their headings.
      Table& tb = tables_.back();
      if (tb.rows == 0)
        for (int span = colspan(n); span > 1 && tb.cells_in_row < tb.width; --span, ++tb.cells_in_row) w_.out += "  |";
    } else if (is_block(t)) {
      block_break(2);
    }
  }

  static int colspan(const Node& cell) {
    auto s = cell.attribute("colspan");
    if (!s) return 1;
    int value = 0;
    for (char c : *s) {
      if (!is_digit(c)) break;
      value = std::min(value * 10 + (c - '0'), 1000);
    }
    return std::max(value, 1);
  }

  Writer w_;
  std::vector<Marker> markers_;
  std::size_t written_markers_ = 0;  // the first ones of markers_
  std::size_t bare_tilde_at_ = kNone;  // a `~` of text that ends the output, left bare
  std::size_t dels_open_ = 0;  // strikethrough elements open, nested ones included
  std::size_t fence_end_ = kNone;  // just after the last code block's closing fence
  std::vector<Span> spans_;
  // Spans by the places of their delimiters: where the opening one starts and ends, where the
  // closing one ends.
  std::unordered_map<std::size_t, std::size_t> span_open_at_, span_content_at_, span_close_end_;
  std::vector<std::size_t> pending_;  // closed spans not yet settled, innermost first
  std::vector<List> lists_;
  std::vector<Table> tables_;
  std::unordered_set<const Node*> listings_;
  const Node* cell_owner_ = nullptr;  // the table cell being written, if any
  std::size_t heading_marker_end_ = kNone;  // just after the heading's `#`s, while one is open
};

}  // namespace

namespace {

// The image that begins at `at` (its `![`), if one does: its end is 0 otherwise.
MarkdownImage image_at(std::string_view text, std::size_t at) {
  MarkdownImage img;
  const std::size_t n = text.size();
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  auto escaped_at = [&](std::size_t i) {
    return text[i] == '\\' && i + 1 < n && is_ascii_punct(static_cast<unsigned char>(text[i + 1]));
  };
  std::size_t i = at + 2;
  for (int depth = 1; depth > 0; ++i) {
    if (i >= n) return {};
    if (escaped_at(i)) ++i;
    else if (text[i] == '[') ++depth;
    else if (text[i] == ']') --depth;
  }
  img.description = text.substr(at + 2, i - 1 - (at + 2));
  if (i >= n || text[i] != '(') return {};
  ++i;
  while (i < n && is_blank(text[i])) ++i;
  img.destination_begin = i;
  if (i < n && text[i] == '<') {
    for (++i;; ++i) {
      if (i >= n || text[i] == '\n' || text[i] == '<') return {};
      if (text[i] == '>') break;
      if (escaped_at(i)) ++i;
      img.destination += text[i];
    }
    ++i;
  } else {
    for (int depth = 0; i < n && !is_blank(text[i]) && static_cast<unsigned char>(text[i]) >= 0x20; ++i) {
      if (text[i] == '(') ++depth;
      else if (text[i] == ')' && depth-- == 0) break;
      if (escaped_at(i)) ++i;
      img.destination += text[i];
    }
  }
  img.destination_end = i;
  std::size_t j = i;
  while (j < n && is_blank(text[j])) ++j;
  if (j > i && j < n && (text[j] == '"' || text[j] == '\'' || text[j] == '(')) {
    const char close = text[j] == '(' ? ')' : text[j];
    for (++j;; ++j) {
      if (j >= n || (close == ')' && text[j] == '(')) return {};
      if (text[j] == close) break;
      if (escaped_at(j)) ++j;
    }
    ++j;
    while (j < n && is_blank(text[j])) ++j;
  }
  if (j >= n || text[j] != ')') return {};
  img.begin = at;
  img.end = j + 1;
  return img;
}

}  // namespace

std::vector<MarkdownImage> markdown_images(std::string_view text) {
  std::vector<MarkdownImage> out;
  for (std::size_t at = text.find("!["); at != std::string_view::npos; at = text.find("![", at)) {
    // An escaped `!` is a mark before a link.
    const bool mark = at > 0 && text[at - 1] == '\\' && (at < 2 || text[at - 2] != '\\');
    MarkdownImage img = mark ? MarkdownImage{} : image_at(text, at);
    if (img.end == 0) {
      at += 2;
      continue;
    }
    at = img.end;
    out.push_back(std::move(img));
  }
  return out;
}

std::string html_to_markdown(const std::string& html, const html::ParseRoom& room) {
  if (html.empty()) return {};
  auto doc = html::Document::parse(html, html::Document::ScriptStyleText::Keep, room);
  const Node* body = doc.body();
  if (!body) return {};
  return Converter().run(*body);
}

}  // namespace cv::markdown
