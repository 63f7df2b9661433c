#include "formats/markdown.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "formats/html.hpp"

namespace cv::markdown {
namespace {

using html::Node;

bool is_any(std::string_view tag, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), tag) != names.end();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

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
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
// of a line and `|` inside a table cell.
std::string escape_text(std::string_view text, bool line_start, bool in_cell) {
  std::string out;
  out.reserve(text.size() + 2);
  std::size_t marker = line_start ? block_marker_at(text) : std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    bool escape = c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || i == marker ||
                  (c == '<' && (is_alpha(next) || next == '/' || next == '!' || next == '?')) ||
                  (c == '&' && starts_reference(text.substr(i))) || (c == '|' && in_cell);
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

// A link destination in angle brackets when it holds blanks or parentheses.
std::string link_destination(std::string_view href) {
  if (href.find_first_of(" \t()<>") == std::string_view::npos) return std::string(href);
  std::string out = "<";
  for (char c : href) {
    if (c == '<' || c == '>' || c == '\\') out += '\\';
    out += c;
  }
  out += '>';
  return out;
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
    out += text;
  }
  // Text right after an opening marker: leading blanks are dropped.
  void suppress_space() {
    suppress_space_ = true;
    pending_space_ = false;
  }
  // A closing marker sticks to what it closes; a blank pending before it goes after it.
  void close_marker(std::string_view marker) { out += marker; }
  // A hard line end inside a block (br, lines of code).
  void line_end(bool hard) {
    if (hard) out += "  ";
    out += '\n';
    out += prefix();
    line_start_ = out.size();
    pending_space_ = false;
    hold_breaks_ = false;
  }
  void push_prefix(std::string_view p) {
    prefix_sizes_.push_back(p.size());
    prefix_ += p;
  }
  void pop_prefix() {
    if (prefix_sizes_.empty()) return;
    prefix_.resize(prefix_.size() - prefix_sizes_.back());
    prefix_sizes_.pop_back();
  }
  // Levels of quotes and list items whose prefixes are in force, flattened ones included.
  std::size_t prefix_levels() const { return prefix_sizes_.size(); }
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
    std::size_t end = out.size();
    while (end > 0 && is_space(out[end - 1])) --end;
    out.resize(end);
    return std::move(out);
  }

 private:
  const std::string& prefix() const { return prefix_; }
  void flush() {
    if (pending_break_ == 0) return;
    const std::string& p = prefix();
    std::string_view blank = p;
    while (!blank.empty() && blank.back() == ' ') blank.remove_suffix(1);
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
  }

  std::string prefix_;  // quote markers and list indentation, outermost first
  std::vector<std::size_t> prefix_sizes_;
  std::size_t line_start_ = 0;
  int pending_break_ = 0;
  bool pending_space_ = false;
  bool suppress_space_ = false;
  bool hold_breaks_ = false;
};

std::string image_markdown(const Node& img) {
  if (img.has_attribute("width") || img.has_attribute("height") || img.has_attribute("align")) {
    std::string tag = "<img";
    for (const auto& a : img.attributes()) {
      char quote = a.value.find('"') == std::string::npos ? '"' : '\'';
      tag += ' ';
      tag += a.name;
      tag += '=';
      tag += quote;
      tag += a.value;
      tag += quote;
    }
    tag += " />";
    return tag;
  }
  std::string md = "![" + img.attribute("alt").value_or("") + "](" + img.attribute("src").value_or("");
  if (auto title = img.attribute("title")) md += " \"" + *title + "\"";
  md += ")";
  return md;
}

class Converter {
 public:
  std::string run(const Node& body) {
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
    return w_.finish();
  }

 private:
  struct Marker {
    std::size_t open_at;  // size of the output before the opening marker
    std::size_t content_at;
  };
  struct List {
    bool ordered;
    int next;
  };
  struct Table {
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
  // get their own marker and indentation; deeper ones are flattened: a quote is written as a
  // plain block inside the innermost kept one, an item as one more item at the innermost kept
  // indentation. Each line then costs at most a fixed prefix.
  static constexpr std::size_t kMaxPrefixLevels = 8;
  bool prefix_level_kept() const { return w_.prefix_levels() < kMaxPrefixLevels; }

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
        bool line_start = w_.at_block_start() && !(w_.pending_space() && !w_.at_line_start());
        w_.write(escape_text(data.substr(start, i - start), line_start, in_cell()));
      }
    }
  }

  void open_marker(std::string_view m) {
    w_.write(m);
    std::size_t after = w_.out.size();
    // write() may have put a blank before the marker: the mark starts at the marker itself.
    markers_.push_back({after - m.size(), after});
    w_.suppress_space();
  }
  // Takes the innermost mark; an empty span loses its opening marker and gives nullopt.
  std::optional<Marker> take_marker() {
    Marker mk = markers_.back();
    markers_.pop_back();
    if (w_.out.size() == mk.content_at) {
      w_.out.resize(mk.open_at);
      return std::nullopt;
    }
    return mk;
  }
  void close_marker(std::string_view m) {
    if (take_marker()) w_.close_marker(m);
  }

  void code_block(const Node& pre) {
    block_break(2);
    std::string code = pre.text_content();
    while (!code.empty() && code.back() == '\n') code.pop_back();
    // The fence is one backtick longer than the longest run inside the code, and at least three.
    std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
    w_.write(fence + code_language(pre));
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = code.find('\n', start);
      w_.line_end(false);
      std::string_view line = std::string_view(code).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      w_.out += line;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    w_.line_end(false);
    w_.out += fence;
    block_break(2);
  }

  void inline_code(const Node& code) {
    std::string body = code.text_content();
    for (char& c : body)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (body.empty()) return;
    std::string ticks = body.find('`') == std::string::npos ? "`" : "``";
    std::string pad = ticks.size() > 1 ? " " : "";
    w_.write(ticks + pad + body + pad + ticks);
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
      w_.write(image_markdown(n));
      return false;
    }
    if (t == "br") {
      if (in_cell()) w_.space();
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
    if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') {
      block_break(2);
      if (!in_cell()) {
        w_.write(std::string(t[1] - '0', '#'));
        w_.space();
      }
      return true;
    }
    if (t == "em" || t == "i" || t == "cite") {
      open_marker("*");
      return true;
    }
    if (t == "strong" || t == "b") {
      open_marker("**");
      return true;
    }
    if (t == "del" || t == "s" || t == "strike") {
      open_marker("~~");
      return true;
    }
    if (t == "a") {
      open_marker("[");
      return true;
    }
    if (t == "blockquote") {
      block_break(2);
      if (in_cell()) return true;
      if (prefix_level_kept()) w_.open_prefix("> ");
      else w_.push_prefix("");
      return true;
    }
    if (t == "ul" || t == "ol") {
      block_break(lists_.empty() ? 2 : 1);
      int start = 1;
      if (auto s = n.attribute("start")) {
        try {
          start = std::stoi(*s);
        } catch (...) {
        }
      }
      lists_.push_back({t == "ol", start});
      return true;
    }
    if (t == "li") {
      block_break(1);
      if (in_cell()) return true;
      std::string marker = "- ";
      if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ". ";
      w_.write(marker);
      w_.suppress_space();
      w_.hold_breaks();
      w_.push_prefix(prefix_level_kept() ? std::string(marker.size(), ' ') : std::string());
      return true;
    }
    if (t == "table") {
      block_break(2);
      tables_.push_back({});
      return true;
    }
    if (t == "tr" && !tables_.empty() && !in_cell()) {
      w_.request_break(1);
      w_.write("|");
      tables_.back().cells_in_row = 0;
      return true;
    }
    if ((t == "td" || t == "th") && !tables_.empty() && !in_cell()) {
      w_.write(" ");
      w_.suppress_space();
      ++tables_.back().cells_in_row;
      cell_owner_ = &n;
      return true;
    }
    if (is_block(t)) block_break(2);
    return true;
  }

  void leave(const Node& n) {
    if (!n.is_element()) return;
    const std::string& t = n.tag();
    if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') {
      block_break(2);
    } else if (t == "em" || t == "i" || t == "cite") {
      close_marker("*");
    } else if (t == "strong" || t == "b") {
      close_marker("**");
    } else if (t == "del" || t == "s" || t == "strike") {
      close_marker("~~");
    } else if (t == "a") {
      std::string href = n.attribute("href").value_or("");
      auto mk = take_marker();
      if (!mk) return;
      if (href.empty()) {
        // No target: the link text stays as plain text.
        w_.out.erase(mk->open_at, 1);
      } else {
        std::string tail = "](" + link_destination(href);
        if (auto title = n.attribute("title")) tail += " \"" + *title + "\"";
        tail += ")";
        w_.close_marker(tail);
      }
    } else if (t == "blockquote") {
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
      if (tb.cells_in_row == 0) w_.out += " |";
      if (++tb.rows == 1) {
        tb.header_cells = std::max(1, tb.cells_in_row);
        w_.line_end(false);
        w_.out += "|";
        for (int i = 0; i < tb.header_cells; ++i) w_.out += " --- |";
      }
      w_.request_break(1);
    } else if ((t == "td" || t == "th") && in_cell() && cell_owner_ == &n) {
      cell_owner_ = nullptr;
      w_.close_marker(" |");
    } else if (is_block(t)) {
      block_break(2);
    }
  }

  Writer w_;
  std::vector<Marker> markers_;
  std::vector<List> lists_;
  std::vector<Table> tables_;
  const Node* cell_owner_ = nullptr;  // the table cell being written, if any
};

}  // namespace

std::string html_to_markdown(const std::string& html, const html::Document::BeforeParse& before_parse) {
  if (html.empty()) return {};
  auto doc = html::Document::parse(html, html::Document::ScriptStyleText::Keep, before_parse);
  const Node* body = doc.body();
  if (!body) return {};
  return Converter().run(*body);
}

}  // namespace cv::markdown
