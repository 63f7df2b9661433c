#include "formats/script_style_bodies.hpp"

#include <algorithm>

#include "formats/markup_scan.hpp"

namespace cv::html::detail {
namespace {

template <std::size_t N>
bool one_of(std::string_view t, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), t) != std::end(names);
}

// Start tags that end foreign content: the tree builder pops the SVG and MathML elements and
// reads the tag as HTML.
bool breaks_out(std::string_view t) {
  static constexpr std::string_view kNames[] = {
      "b",    "big",  "blockquote", "body", "br",   "center", "code",  "dd",     "div", "dl",
      "dt",   "em",   "embed",      "h1",   "h2",   "h3",     "h4",    "h5",     "h6",  "head",
      "hr",   "i",    "img",        "li",   "listing", "menu", "meta", "nobr",  "ol",  "p",
      "pre",  "ruby", "s",          "small", "span", "strong", "strike", "sub",  "sup", "table",
      "tt",   "u",    "ul",         "var"};
  return one_of(t, kNames);
}

// Foreign elements whose content the tree builder reads as HTML.
bool integration_point(std::string_view t, bool math) {
  static constexpr std::string_view kSvg[] = {"foreignobject", "desc", "title"};
  static constexpr std::string_view kMath[] = {"mi", "mo", "mn", "ms", "mtext"};
  return math ? one_of(t, kMath) : one_of(t, kSvg);
}

// Start tags that close a select and are then read as usual.
bool closes_select(std::string_view t) {
  static constexpr std::string_view kNames[] = {"input", "keygen", "textarea", "caption", "table",
                                                "tbody", "tfoot",  "thead",    "tr",      "td",
                                                "th"};
  return one_of(t, kNames);
}

// The forecast: the HTML tokenizer's data state and raw-text states, with as much of the tree
// builder as decides them on ordinary pages: foreign content (SVG and MathML, their
// integration points and the tags that break out of them), the select that ignores most tags,
// and noscript content as raw text. Where the markup leaves that model (a frameset,
// plaintext, a font tag or an annotation-xml in foreign content, an end tag that closes
// nothing foreign) the forecast ends: the rest of the page keeps its bodies.
class Forecast {
 public:
  explicit Forecast(std::string_view s) : s_(s) {}

  std::vector<LeftOutBodies::Body> run() {
    walk_tags(s_, *this);
    return std::move(bodies_);
  }

  // The visitor of walk_tags.
  bool cdata() const { return foreign(); }

  std::size_t start_tag(const std::string& name, bool self_closing, std::size_t after, TagAttributes) {
    if (after == std::string_view::npos || !start(name, self_closing, after)) return std::string_view::npos;
    return after;
  }

  std::size_t end_tag(const std::string& name, std::size_t after, TagAttributes) {
    if (after == std::string_view::npos || !end(name)) return std::string_view::npos;
    return after;
  }

 private:
  struct Frame {
    std::string name;
    bool math;
    bool integration;  // its content is read as HTML
  };
  std::string_view s_;
  std::vector<Frame> open_;  // the open SVG and MathML elements
  bool in_select_ = false;
  std::vector<LeftOutBodies::Body> bodies_;

  bool foreign() const { return !open_.empty() && !open_.back().integration; }

  // False where the forecast ends. `i` is just after the tag and moves past raw text.
  bool start(const std::string& name, bool self_closing, std::size_t& i) {
    if (foreign()) {
      if (name == "font" || name == "annotation-xml") return false;
      if (!breaks_out(name)) {
        bool math = open_.back().math;
        if (!self_closing) open_.push_back(Frame{name, math, integration_point(name, math)});
        return true;
      }
      while (foreign()) open_.pop_back();
    }
    if (in_select_) {
      if (name == "script") {
        body(i, true);
        return true;
      }
      if (name != "select" && !closes_select(name)) return true;  // ignored
      in_select_ = false;
      if (name == "select") return true;
    }
    if (name == "plaintext" || name == "frameset") return false;
    if (name == "script" || name == "style") {
      body(i, name == "script");
    } else if (name == "noscript" || raw_text_tag(name)) {
      i = skip_raw_text(s_, i, name);
    } else if (name == "svg" || name == "math") {
      if (!self_closing) open_.push_back(Frame{name, name == "math", false});
    } else if (name == "select") {
      in_select_ = true;
    }
    return true;
  }

  bool end(const std::string& name) {
    if (open_.empty()) {
      if (name == "select") in_select_ = false;
      return true;
    }
    if (open_.back().integration && name != open_.back().name) {
      if (name == "select") in_select_ = false;
      return name != "svg" && name != "math";
    }
    if (foreign() && (name == "br" || name == "p")) {
      while (foreign()) open_.pop_back();
      return true;
    }
    // Foreign content (or an integration point's own end tag): the nearest open element of
    // the name closes, with everything above it. Below an integration point that is not the
    // current node there may be HTML elements, which the tree builder would read it against.
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (k + 1 < open_.size() && open_[k].integration) break;
      if (open_[k].name == name) {
        open_.resize(k);
        return true;
      }
    }
    return false;
  }

  void body(std::size_t& i, bool script) {
    std::size_t end = script ? skip_script_data(s_, i) : skip_raw_text(s_, i, "style");
    if (end > i) bodies_.push_back(LeftOutBodies::Body{i, end, script});
    i = end;
  }
};

}  // namespace

std::optional<LeftOutBodies> LeftOutBodies::scan(std::string_view page) {
  LeftOutBodies out;
  out.bodies_ = Forecast(page).run();
  if (out.bodies_.empty()) return std::nullopt;
  std::size_t copied = 0, removed = 0;
  for (const Body& b : out.bodies_) {
    out.removed_before_.push_back(removed);
    removed += b.end - b.begin;
  }
  out.removed_total_ = removed;
  out.text_.reserve(page.size() - removed);
  for (const Body& b : out.bodies_) {
    out.text_.append(page.substr(copied, b.begin - copied));
    copied = b.end;
  }
  out.text_.append(page.substr(copied));
  return out;
}

std::optional<std::size_t> LeftOutBodies::to_text(std::size_t page_offset) const {
  // The first body that does not end at or before the offset.
  auto it = std::upper_bound(bodies_.begin(), bodies_.end(), page_offset,
                             [](std::size_t o, const Body& b) { return o < b.end; });
  std::size_t k = static_cast<std::size_t>(it - bodies_.begin());
  if (it != bodies_.end() && page_offset >= it->begin) return std::nullopt;
  return page_offset - (k < bodies_.size() ? removed_before_[k] : removed_total_);
}

}  // namespace cv::html::detail
