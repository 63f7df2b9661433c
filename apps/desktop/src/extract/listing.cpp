#include "extract/listing.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace cv::extract {
namespace {

enum class Holds {
  Inline,  // text-level: the code's marks, a line in a `span`, a line's anchor, a `br`
  Lines,   // a block of lines, in a `pre`: a highlighter's line `div`, an item or cell of lines
  Whole,   // a list or table of lines, in a `pre`: a highlighter numbering the lines puts all of
           // them in it, so one after the listing's own content is the page's (a share bar)
  Page,    // what no listing holds
};

// What an element in a listing is. Elements the browser does not know, custom ones too, are
// inline, as the page lays them out.
Holds holds(const Node& e, bool pre) {
  static const std::unordered_set<std::string_view> page{
      // blocks of a page's text and its sections
      "address", "article", "aside", "blockquote", "center", "dd", "details", "dialog", "dir", "dl", "dt",
      "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "listing",
      "main", "menu", "nav", "p", "plaintext", "pre", "search", "section", "summary", "xmp",
      // forms and their controls
      "button", "datalist", "fieldset", "form", "input", "label", "legend", "meter", "optgroup", "option",
      "output", "progress", "select", "textarea",
      // embedded objects and pictures
      "applet", "audio", "canvas", "embed", "frame", "frameset", "iframe", "img", "map", "object", "picture",
      "svg", "video",
      // the page's own machinery
      "base", "link", "meta", "noscript", "script", "style", "template", "title"};
  static const std::unordered_set<std::string_view> lines{"caption", "col",   "colgroup", "div", "li", "tbody",
                                                          "td",      "tfoot", "th",       "thead", "tr"};
  auto name = tag_name_lower(e);
  if (page.contains(*name)) return Holds::Page;
  const bool whole = *name == "ol" || *name == "ul" || *name == "table";
  if (!whole && !lines.contains(*name)) return Holds::Inline;
  // A `code` outside a `pre` stands in a line of text: its content is that line's.
  if (!pre) return Holds::Page;
  return whole ? Holds::Whole : Holds::Lines;
}

// Whether `parent` holds something of the listing's before its child `c`: a text that is not
// blank, or an element.
bool holds_before(const Node& parent, const Node& c) {
  for (std::size_t k = 0; k < c.index(); ++k) {
    const Node* s = parent.child(k);
    if (s->is_element() || (s->is_text() && !trim(s->data()).empty())) return true;
  }
  return false;
}

}  // namespace

ListingEnd listing_end(const Node& listing) {
  const bool pre = listing.is_html("pre");
  // The first element, in document order, that no listing holds; the walk enters the inline
  // elements and blocks of lines on the way.
  const Node* first = nullptr;
  bool text = false;  // the listing's own content so far holds text
  for (const Node* n = html::next_in_tree(&listing, &listing); n; n = html::next_in_tree(n, &listing)) {
    if (n->is_text()) text = text || !trim(n->data()).empty();
    if (!n->is_element()) continue;
    const Holds h = holds(*n, pre);
    if (h == Holds::Page || (h == Holds::Whole && text)) {
      first = n;
      break;
    }
  }
  if (!first) return {};
  const Node* outer_lines = nullptr;  // the outermost block of lines around it
  for (const Node* a = first->parent(); a != &listing; a = a->parent())
    if (holds(*a, pre) != Holds::Inline) outer_lines = a;
  // Where the page's content begins: then out through the inline elements that hold nothing
  // of the listing's before it, which it opens.
  const Node* begins = outer_lines ? outer_lines : first;
  while (begins->parent() != &listing && !holds_before(*begins->parent(), *begins)) begins = begins->parent();
  const Node* parent = begins->parent();
  if (parent == &listing && !holds_before(listing, *begins)) return {true, nullptr};
  for (std::size_t k = begins->index(); k-- > 0;)
    if (parent->child(k)->kind() != html::NodeKind::Comment) return {true, parent->child(k)};
  return {true, nullptr};  // not reached: the parent holds something before
}

bool ListingWalk::begins_listing(const Node& n) const {
  if (n.is_html("pre")) return true;
  // A `code` the parser made holds what followed one the page left open.
  return kinds_ == PreAndCode && n.is_html("code") && !n.made_by_parser();
}

int ListingWalk::enter(const Node& n, int context) {
  if (own(context)) return context;  // a listing within a listing's own content is part of it
  if (!n.is_element() || !begins_listing(n)) return kNone;
  Open o{nullptr, false};
  if (n.left_open()) {
    ListingEnd end;
    auto known = ends_ ? ends_->find(&n) : ListingEnds::iterator{};
    if (ends_ && known != ends_->end()) {
      end = known->second;
    } else {
      end = listing_end(n);
      if (ends_) ends_->emplace(&n, end);
    }
    o = {end.last_own, end.page_follows && !end.last_own};
  }
  open_.push_back(o);
  return static_cast<int>(open_.size() - 1);
}

int ListingWalk::context_of(const Node& n) {
  std::vector<const Node*> path;  // from the root down to n
  for (const Node* a = &n; a; a = a->parent()) path.push_back(a);
  std::reverse(path.begin(), path.end());
  int context = kNone;
  int deciding = kNone;             // the listing whose end the path may still pass
  std::vector<const Node*> to_end;  // from the root down to that listing's last own node
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const int inner = enter(*path[k], context);
    if (inner != context && own(inner) && open_[static_cast<std::size_t>(inner)].last_own) {
      deciding = inner;
      to_end.clear();
      for (const Node* a = open_[static_cast<std::size_t>(inner)].last_own; a; a = a->parent()) to_end.push_back(a);
      std::reverse(to_end.begin(), to_end.end());
    }
    context = inner;
    // Where the path parts from the ancestry of the last own node, it is past the listing's
    // own content if it goes on after that node's branch; else it stays within it.
    if (deciding == kNone || k + 1 >= to_end.size() || path[k] != to_end[k]) continue;
    if (path[k + 1] != to_end[k + 1]) {
      if (path[k + 1]->index() > to_end[k + 1]->index()) open_[static_cast<std::size_t>(deciding)].passed = true;
      deciding = kNone;
    }
  }
  return context;
}

}  // namespace cv::extract
