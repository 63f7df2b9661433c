#include "formats/formatting_cap.hpp"

#include <algorithm>
#include <iterator>

#include "formats/html.hpp"
#include "formats/markup_scan.hpp"

namespace cv::html::detail {
namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::string_view kFormatting[] = {"a", "b", "big", "code", "em", "font", "i", "nobr",
                                   "s", "small", "strike", "strong", "tt", "u"};
constexpr int kA = 0;
constexpr int kNobr = 7;

// A copy carries its attribute bytes too: each kBytesPerCopy of them weighs as much as one
// more copy, so that the copies' memory stays bounded however long the values.
constexpr std::size_t kBytesPerCopy = 256;

// The rounds of the parser's adoption agency for one end tag.
constexpr std::size_t kAdoptionRounds = 8;

// Moves the spans of `from` to `into`, copying the shorter list: a chain of identical
// elements that push each other out hands its spans on in time linear in its length.
void join(std::vector<FormattingCap::Span>& into, std::vector<FormattingCap::Span>& from) {
  if (into.size() < from.size()) into.swap(from);
  into.insert(into.end(), from.begin(), from.end());
  from.clear();
}

// What a search of the stack of open elements stops at, for each kind of scope (with the
// integration points of svg and math, for all but the table scope).
constexpr std::string_view kScope[] = {"applet", "caption", "table", "td", "th", "marquee", "object", "template"};
constexpr std::string_view kButtonScope[] = {"applet", "caption", "table", "td", "th", "marquee", "object", "template",
                                    "button"};
constexpr std::string_view kListScope[] = {"applet", "caption", "table", "td", "th", "marquee", "object", "template",
                                  "ol", "ul"};
constexpr std::string_view kTableScope[] = {"table", "template"};

// Elements an end tag of another name does not close over.
constexpr std::string_view kSpecial[] = {
    "address", "applet", "article", "aside", "blockquote", "body", "button", "caption", "center",
    "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure",
    "footer", "form", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup",
    "html", "iframe", "li", "listing", "main", "marquee", "menu", "nav", "noembed", "noframes",
    "noscript", "object", "ol", "p", "plaintext", "pre", "script", "section", "select", "style",
    "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr",
    "ul", "xmp"};

// The elements that put a marker on the list.
constexpr std::string_view kHolders[] = {"td", "th", "caption", "applet", "object", "marquee", "template"};
constexpr std::string_view kCellsAndCaption[] = {"td", "th", "caption"};

constexpr std::string_view kVoid[] = {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr",
                             "img", "image", "input", "keygen", "link", "meta", "param", "source",
                             "track", "wbr"};

// Start tags that the parser handles without re-creating the formatting elements first.
constexpr std::string_view kNoReconstruct[] = {
    "html", "base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template",
    "title", "body", "frameset", "address", "article", "aside", "blockquote", "center", "details",
    "dialog", "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
    "main", "menu", "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6",
    "pre", "listing", "form", "li", "dd", "dt", "plaintext", "table", "param", "source", "track", "hr",
    "textarea", "iframe", "noembed", "rb", "rtc", "rp", "rt", "caption", "col", "colgroup", "frame",
    "head", "tbody", "td", "tfoot", "th", "thead", "tr"};

// Start tags that close an open paragraph.
constexpr std::string_view kClosesP[] = {
    "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
    "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
    "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form",
    "plaintext", "table", "hr", "xmp", "li", "dd", "dt"};

// End tags that close the element of their name when it is in scope.
constexpr std::string_view kClosedInScope[] = {
    "address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir", "div",
    "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "main", "menu",
    "nav", "ol", "pre", "section", "summary", "ul", "applet", "marquee", "object", "dd", "dt"};

constexpr std::string_view kHeadings[] = {"h1", "h2", "h3", "h4", "h5", "h6"};
constexpr std::string_view kTableParts[] = {"caption", "colgroup", "col", "tbody", "thead", "tfoot", "tr", "td", "th"};
constexpr std::string_view kTableContexts[] = {"table", "tbody", "thead", "tfoot", "tr"};
constexpr std::string_view kSvgIntegrationPoints[] = {"foreignobject", "desc", "title"};
constexpr std::string_view kMathIntegrationPoints[] = {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"};

// Start tags that end svg or math content and are read as HTML.
constexpr std::string_view kBreakOut[] = {
    "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed",
    "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr",
    "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u",
    "ul", "var", "font"};

// A font ends svg or math content only with an attribute named color, face or size (its name,
// not its value: the tree builder looks at the names alone). `tag` runs from its '<'.
bool font_breaks_out(std::string_view tag) {
  std::string name;
  bool self_closing = false, found = false;
  scan_tag(tag, 1, name, self_closing, [&](std::size_t begin, std::size_t name_end, std::size_t) {
    std::string attribute;
    for (char c : tag.substr(begin, name_end - begin)) attribute += ascii_lower(c);
    found = found || attribute == "color" || attribute == "face" || attribute == "size";
  });
  return found;
}

// What the lists above say of a name, looked up once for each tag: a bit for each list, and
// the name's place among the formatting elements, plus one (0 for none).
enum : unsigned {
  kFormattingPlace = 0xfu,
  kScopeBit = 1u << 4, kButtonScopeBit = 1u << 5, kListScopeBit = 1u << 6, kTableScopeBit = 1u << 7,
  kSpecialBit = 1u << 8, kHolderBit = 1u << 9, kCellOrCaptionBit = 1u << 10, kVoidBit = 1u << 11,
  kNoReconstructBit = 1u << 12, kClosesPBit = 1u << 13, kClosedInScopeBit = 1u << 14,
  kHeadingBit = 1u << 15, kTablePartBit = 1u << 16, kTableContextBit = 1u << 17,
  kSvgIntegrationBit = 1u << 18, kMathIntegrationBit = 1u << 19, kBreakOutBit = 1u << 20,
};

unsigned tag_bits(std::string_view name) {
  static const std::unordered_map<std::string_view, unsigned> bits = [] {
    std::unordered_map<std::string_view, unsigned> m;
    auto mark = [&](Names names, unsigned bit) {
      for (std::string_view n : names) m[n] |= bit;
    };
    for (unsigned k = 0; k < std::size(kFormatting); ++k) m[kFormatting[k]] |= k + 1;
    mark(kScope, kScopeBit);
    mark(kButtonScope, kButtonScopeBit);
    mark(kListScope, kListScopeBit);
    mark(kTableScope, kTableScopeBit);
    mark(kSpecial, kSpecialBit);
    mark(kHolders, kHolderBit);
    mark(kCellsAndCaption, kCellOrCaptionBit);
    mark(kVoid, kVoidBit);
    mark(kNoReconstruct, kNoReconstructBit);
    mark(kClosesP, kClosesPBit);
    mark(kClosedInScope, kClosedInScopeBit);
    mark(kHeadings, kHeadingBit);
    mark(kTableParts, kTablePartBit);
    mark(kTableContexts, kTableContextBit);
    mark(kSvgIntegrationPoints, kSvgIntegrationBit);
    mark(kMathIntegrationPoints, kMathIntegrationBit);
    mark(kBreakOut, kBreakOutBit);
    return m;
  }();
  auto it = bits.find(name);
  return it == bits.end() ? 0 : it->second;
}

int formatting_index(unsigned bits) { return static_cast<int>(bits & kFormattingPlace) - 1; }
int formatting_index(std::string_view t) { return formatting_index(tag_bits(t)); }

}  // namespace

bool formatting_tag(std::string_view name) { return formatting_index(name) >= 0; }

std::size_t FormattingCap::Entry::cost() const { return weight + attributes.size() / kBytesPerCopy; }

bool FormattingCap::Item::integration_point() const {
  return (foreign == 's' && (tags & kSvgIntegrationBit)) || (foreign == 'm' && (tags & kMathIntegrationBit));
}
bool FormattingCap::Item::stops(unsigned scope) const {
  if (foreign) return scope != kTableScopeBit && integration_point();
  return tags & scope;
}
bool FormattingCap::Item::special() const { return foreign ? integration_point() : (tags & kSpecialBit); }
bool FormattingCap::Item::foreign_content() const { return foreign && !integration_point(); }

FormattingCap::FormattingCap(std::string_view page, std::size_t max_copies) : page_(page), max_copies_(max_copies) {}

void FormattingCap::push(Item it) {
  auto [slot, added] = ids_.try_emplace(it.name, 0);
  if (added) {
    if (free_ids_.empty()) {
      slot->second = static_cast<int>(at_.size());
      at_.emplace_back();
      html_at_.emplace_back();
      kinds_of_.emplace_back();
    } else {
      slot->second = free_ids_.back();
      free_ids_.pop_back();
    }
    kinds_of_[slot->second].fill(kNotYet);
  }
  it.id = slot->second;
  it.tags = tag_bits(it.name);
  unsigned& known = kinds_of_[it.id][it.foreign == 's' ? 1 : it.foreign == 'm' ? 2 : 0];
  if (known == kNotYet) known = kinds_of(it);
  it.kinds = known;
  stack_.push_back(std::move(it));
  index_top();
}

unsigned FormattingCap::kinds_of(const Item& it) {
  const bool html = !it.foreign, special = it.special();
  const bool kinds[kKinds] = {it.stops(kScopeBit),
                              it.stops(kButtonScopeBit),
                              it.stops(kListScopeBit),
                              it.stops(kTableScopeBit),
                              special,
                              special && it.name != "address" && it.name != "div" && it.name != "p",
                              html,
                              !(it.tags & kTablePartBit)};
  unsigned bits = 0;
  for (int k = 0; k < kKinds; ++k)
    if (kinds[k]) bits |= 1u << k;
  return bits;
}

void FormattingCap::index_top() {
  const Item& it = stack_.back();
  const std::size_t k = stack_.size() - 1;
  at_[it.id].push_back(k);
  if (!it.foreign) html_at_[it.id].push_back(k);
  for (int b = 0; b < kKinds; ++b)
    if (it.kinds >> b & 1) kind_at_[b].push_back(k);
}

void FormattingCap::unindex_top() {
  const Item& it = stack_.back();
  at_[it.id].pop_back();
  if (!it.foreign) html_at_[it.id].pop_back();
  for (int b = 0; b < kKinds; ++b)
    if (it.kinds >> b & 1) kind_at_[b].pop_back();
}

// The top of the stack leaves it, and its name the index once no element of it is open.
void FormattingCap::pop_item() {
  unindex_top();
  const Item& it = stack_.back();
  if (at_[it.id].empty()) {
    ids_.erase(it.name);
    free_ids_.push_back(it.id);
  }
  stack_.pop_back();
}

// Takes the element at k off the stack, and puts it back at `to` (of the stack without it)
// unless that is npos. The elements above it are indexed again.
void FormattingCap::restack(std::size_t k, std::size_t to) {
  std::vector<Item> above;
  while (stack_.size() > k + 1) {
    unindex_top();
    above.push_back(std::move(stack_.back()));
    stack_.pop_back();
  }
  unindex_top();
  Item moved = std::move(stack_.back());
  stack_.pop_back();
  for (std::size_t j = above.size();; --j) {
    if (stack_.size() == to) {
      stack_.push_back(std::move(moved));
      index_top();
    }
    if (j == 0) break;
    stack_.push_back(std::move(above[j - 1]));
    index_top();
  }
  if (to == npos && at_[moved.id].empty()) {
    ids_.erase(moved.name);
    free_ids_.push_back(moved.id);
  }
}

// The nearest open element of these names (of html elements only if `html`), or npos.
std::size_t FormattingCap::nearest(std::initializer_list<std::string_view> names, bool html) const {
  std::size_t best = npos;
  for (std::string_view n : names) {
    auto it = ids_.find(std::string(n));
    if (it == ids_.end()) continue;
    const std::vector<std::size_t>& at = (html ? html_at_ : at_)[it->second];
    if (!at.empty() && (best == npos || at.back() > best)) best = at.back();
  }
  return best;
}

// Whether k is an element above the fence, with no `boundary` above it.
bool FormattingCap::open_above(std::size_t k, std::size_t boundary) const {
  return k != npos && k >= floor() && (boundary == npos || k >= boundary);
}

// Where the element of an open entry is on the stack (the nearest of its name), or npos.
std::size_t FormattingCap::item_of(const Entry& e) const {
  auto it = ids_.find(std::string(kFormatting[e.name]));
  if (it == ids_.end()) return npos;
  const std::vector<std::size_t>& at = at_[it->second];
  for (std::size_t j = at.size(); j-- > 0 && at[j] >= floor();)
    if (stack_[at[j]].serial == e.serial) return at[j];
  return npos;
}

bool FormattingCap::in_select() const {
  if (selects_ == 0) return false;
  const std::size_t select = nearest({"select"}, true), templ = nearest({"template"}, true);
  return open_above(select, npos) && (templ == npos || select > templ);
}

void FormattingCap::finish() { text_until(page_.size()); }

std::size_t FormattingCap::find(std::string_view name, Kind scope) const {
  const std::size_t k = nearest({name}, false);
  return open_above(k, scope == kWholeStack ? npos : top(scope)) ? k : npos;
}

FormattingCap::Entry* FormattingCap::entry(std::size_t serial) {
  for (std::size_t k = list_.size(); k-- > 0;)
    if (list_[k].serial == serial) return &list_[k];
  return nullptr;
}

void FormattingCap::pop_through(std::size_t k) {
  if (!fences_.empty()) k = std::max(k, fences_.back().item);
  while (stack_.size() > k) {
    Item it = stack_.back();
    pop_item();
    if (it.serial)
      if (Entry* e = entry(it.serial)) e->open = false;
    if (!it.foreign && (it.tags & kCellOrCaptionBit)) clear_to_marker();  // a cell ends only so
    if (it.name == "select") --selects_;
    if (it.name == "table") --tables_;
    if (!fences_.empty() && fences_.back().item == stack_.size()) fences_.pop_back();
  }
}

// What was added inside the element that put the last marker leaves the list with it.
void FormattingCap::clear_to_marker() {
  while (!list_.empty()) {
    bool marker = list_.back().name < 0;
    weight_ -= list_.back().weight;
    list_.pop_back();
    if (marker) break;
  }
}

// Whether the rows and cells of a table end the select that is open: one inside a table.
bool FormattingCap::select_in_table() const {
  const std::size_t select = nearest({"select"}, true);
  if (!open_above(select, npos)) return false;
  auto table = ids_.find("table");
  if (table == ids_.end()) return false;
  const std::vector<std::size_t>& at = html_at_[table->second];
  auto first = std::lower_bound(at.begin(), at.end(), floor());
  return first != at.end() && *first < select;
}

// Whether the page's rows and cells are read in table mode: the nearest table part open is not
// a cell or a caption.
bool FormattingCap::table_mode() const {
  if (tables_ == 0) return false;
  const std::size_t context = nearest({"table", "tbody", "thead", "tfoot", "tr"}, true);
  const std::size_t apart = nearest({"td", "th", "caption", "template", "select"}, true);
  return open_above(context, npos) && (apart == npos || context > apart);
}

bool FormattingCap::reads_raw_text(const std::string& name) const {
  if (!raw_text_tag(name)) return false;
  // In svg or math they are foreign elements like any other (those that end svg or math are
  // not among them), and a select ignores them but for script and textarea.
  if (!stack_.empty() && stack_.back().foreign_content()) return false;
  return name == "script" || name == "textarea" || !in_select();
}

void FormattingCap::close(std::string_view name, Kind scope) {
  std::size_t k = find(name, scope);
  if (k != npos) pop_through(k);
}

void FormattingCap::after_tag(std::size_t after, bool raw) {
  text_from_ = after;
  raw_ = raw;
}

// The text between the last tag and this one, comments aside, re-creates what is closed.
void FormattingCap::text_until(std::size_t begin) {
  if (raw_) return;
  bool any = false, spaces = true;
  // A comment in the text ends before this tag, or the text is not what it looks like (the
  // bytes of a CDATA section): either way the search for its end need not pass the tag, and a
  // page of many would otherwise be searched to its end for each.
  const std::string_view text = page_.substr(0, begin);
  for (std::size_t i = text_from_; i < begin;) {
    char c = page_[i];
    if (c == '<' && i + 1 < begin && (page_[i + 1] == '!' || page_[i + 1] == '?' || page_[i + 1] == '/')) {
      i = text.compare(i + 1, 3, "!--") == 0 ? skip_comment(text, i + 4) : skip_to_gt(text, i + 2);
      continue;
    }
    if (c != '\0') {
      any = true;
      if (!ascii_space(c)) {
        spaces = false;
        break;
      }
    }
    ++i;
  }
  if (!any || in_select()) return;
  if (!stack_.empty()) {
    const Item& top = stack_.back();
    if (top.foreign_content()) return;
    if (spaces && !top.foreign && (top.tags & kTableContextBit)) return;
  }
  reconstruct();
}

void FormattingCap::drop(const Entry& e) {
  dropped_.push_back(e.tag);
  dropped_.insert(dropped_.end(), e.pushed_out.begin(), e.pushed_out.end());
}

// The parser re-creates the closed entries after the last marker (those before the last open one
// it leaves, which this counts too), each inside the one before.
void FormattingCap::reconstruct() {
  std::size_t first = list_.size();
  while (first > 0 && list_[first - 1].name >= 0) --first;
  std::size_t weight = 0;
  for (std::size_t k = first; k < list_.size(); ++k)
    if (!list_[k].open) weight += list_[k].cost();
  if (weight == 0) return;
  if (copies_ + weight > max_copies_) {
    for (std::size_t k = list_.size(); k-- > first;) {
      if (list_[k].open) continue;
      drop(list_[k]);
      weight_ -= list_[k].weight;
      list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(k));
    }
    return;
  }
  copies_ += weight;
  for (std::size_t k = first; k < list_.size(); ++k) {
    if (list_[k].open) continue;
    list_[k].open = true;
    push(Item{std::string(kFormatting[list_[k].name]), list_[k].serial, 0});
  }
}

void FormattingCap::add(int name, std::size_t weight, std::string_view attributes, Span tag) {
  // A link or nobr that ended an open one goes with it when dropped: the one it ended would
  // then stay.
  Entry e{name, weight, attributes, tag, ++serial_, true, std::move(ended_)};
  ended_.clear();
  std::size_t first = list_.size();
  while (first > 0 && list_[first - 1].name >= 0) --first;
  auto same = [&](const Entry& o) { return o.name == name && o.attributes == attributes && !fenced(o); };
  auto begin = list_.begin() + static_cast<std::ptrdiff_t>(first);
  if (std::count_if(begin, list_.end(), same) >= 3) {
    auto out = std::find_if(begin, list_.end(), same);
    join(e.pushed_out, out->pushed_out);
    e.pushed_out.push_back(out->tag);
    if (std::size_t at = item_of(*out); at != npos && out->open)  // its element stays open, off the list
      stack_[at].serial = 0;
    weight_ -= out->weight;
    list_.erase(out);
  }
  weight_ += weight;
  push(Item{std::string(kFormatting[name]), e.serial, 0});
  list_.push_back(std::move(e));
}

// The end tag of a formatting element: the latest entry of its name after the last marker.
void FormattingCap::end_formatting(int name) {
  for (std::size_t k = list_.size(); k-- > 0;) {
    Entry& e = list_[k];
    if (e.name < 0) break;
    if (e.name != name) continue;
    if (fenced(e)) return;
    auto remove = [&] {
      ended_.push_back(e.tag);
      join(ended_, e.pushed_out);
      weight_ -= e.weight;
      list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(k));
    };
    if (!e.open) return remove();
    const std::size_t at = item_of(e);
    if (at == npos) return;
    if (!open_above(at, top(kInScope))) return;  // not in scope: the tag is ignored
    const std::vector<std::size_t>& specials = kind_at_[kSpecials];
    const auto first_block = std::upper_bound(specials.begin(), specials.end(), at);
    const std::size_t blocks = static_cast<std::size_t>(specials.end() - first_block);
    if (blocks == 0) {
      pop_through(at);
      return remove();
    }
    // The blocks above stay open; the parser copies the element into the first of them, and
    // the formatting elements between too or lets them go, about once for each block (eight
    // times at most): taken as closed.
    std::size_t weight = e.cost();
    for (std::size_t j = at + 1; j < stack_.size(); ++j)
      if (stack_[j].serial) {
        if (Entry* o = entry(stack_[j].serial)) {
          weight += o->cost();
          o->open = false;
        }
        stack_[j].serial = 0;
      }
    copies_ += weight * std::min<std::size_t>(blocks + 1, kAdoptionRounds);
    if (blocks < kAdoptionRounds) {
      restack(at, npos);
      return remove();
    }
    // Each round moves the element (a copy of it, in its entry's place) into the next block;
    // after the last round it is still open, inside the last block it reached, and still on
    // the list.
    restack(at, first_block[kAdoptionRounds - 1]);
    return;
  }
  end_other(std::string(kFormatting[name]));
}

void FormattingCap::end_other(const std::string& name) {
  const std::size_t k = nearest({name}, false);
  if (open_above(k, top(kSpecials))) pop_through(k);
}

void FormattingCap::implied_closes(const std::string& name, unsigned t) {
  if (name == "li" || name == "dd" || name == "dt") {
    const std::size_t k = name == "li" ? nearest({"li"}, false) : nearest({"dd", "dt"}, false);
    if (open_above(k, top(kListItemStops))) pop_through(k);
  }
  if (t & kClosesPBit) close("p", kInButtonScope);
  if ((t & kHeadingBit) && !stack_.empty() && (stack_.back().tags & kHeadingBit)) pop_through(stack_.size() - 1);
  if ((name == "option" || name == "optgroup") && !stack_.empty() && stack_.back().name == "option")
    pop_through(stack_.size() - 1);
  if (name == "rb" || name == "rtc" || name == "rp" || name == "rt")
    while (stack_.size() > floor() && (stack_.back().name == "rb" || stack_.back().name == "rp" ||
                                       stack_.back().name == "rt" || stack_.back().name == "rtc"))
      pop_through(stack_.size() - 1);
  if (name == "button") close("button", kInScope);
  if (name == "nobr") {
    reconstruct();  // before the end of an open one, and again after
    if (find("nobr", kInScope) != npos) end_formatting(kNobr);
  }
  if (name == "a") {
    for (std::size_t k = list_.size(); k-- > 0 && list_[k].name >= 0;)
      if (list_[k].name == kA) {
        end_formatting(kA);
        break;
      }
  }
}

void FormattingCap::start_tag(const std::string& name, std::size_t begin, std::size_t after,
                              std::size_t attributes, bool self_closing) {
  const unsigned t = tag_bits(name);
  text_until(begin);
  const bool raw = reads_raw_text(name);
  const bool foreign = !stack_.empty() && stack_.back().foreign_content();
  if (foreign && (!(t & kBreakOutBit) || (name == "font" && !font_breaks_out(page_.substr(begin, after - begin))))) {
    if (!self_closing) push(Item{name, 0, stack_.back().foreign});
    return after_tag(after, raw);
  }
  const int f = formatting_index(t);
  const std::size_t weight = 1 + attributes;
  if (f >= 0 && !in_select() && weight_ + weight > kMaxOpenFormatting) {
    dropped_.push_back(Span{begin, after - begin});  // it then does nothing at all
    return after_tag(after, raw);
  }
  if (foreign) {
    std::size_t k = stack_.size();
    while (k > floor() && stack_[k - 1].foreign_content()) --k;
    pop_through(k);
  }
  if (in_select()) {
    if (name == "select" || name == "input" || name == "keygen" || name == "textarea" ||
        (((t & kTablePartBit) || name == "table") && select_in_table())) {
      close("select", kWholeStack);
      if (name == "select") return after_tag(after, raw);
    } else if (name != "option" && name != "optgroup" && name != "script" && name != "template" && name != "style") {
      return after_tag(after, raw);  // ignored inside a select
    }
  }
  if (name == "html" || name == "body" || name == "head" || name == "frameset")
    return after_tag(after, raw);

  if (t & kTablePartBit) {
    // The table they belong to, or a template whose content starts with them.
    const std::size_t table = top(kInTableScope);
    if (!open_above(table, npos)) return after_tag(after, raw);  // ignored outside a table
    const bool in_template = stack_[table].name == "template";
    if (in_template && top(kNotTableParts) > table) return after_tag(after, raw);
    auto topmost = [&](std::initializer_list<std::string_view> names) {
      const std::size_t k = nearest(names, false);
      return k != npos && k >= table ? k : npos;
    };
    if (std::size_t cell = topmost({"td", "th"}); cell != npos) pop_through(cell);
    if (std::size_t caption = topmost({"caption"}); caption != npos) pop_through(caption);
    if (name == "td" || name == "th") {
      std::size_t row = topmost({"tr"});
      if (row == npos) {
        std::size_t section = topmost({"tbody", "thead", "tfoot"});
        pop_through((section == npos ? table : section) + 1);
        if (!in_template) {
          if (section == npos) push(Item{"tbody", 0, 0});
          push(Item{"tr", 0, 0});
        }
      } else {
        pop_through(row + 1);
      }
    } else if (name == "tr") {
      std::size_t section = topmost({"tbody", "thead", "tfoot"});
      pop_through((section == npos ? table : section) + 1);
      if (section == npos && !in_template) push(Item{"tbody", 0, 0});
    } else {
      pop_through(table + 1);
    }
    push(Item{name == "col" ? "colgroup" : name, 0, 0});
    if (t & kHolderBit) list_.push_back(Entry{-1, 0, {}, {}, ++serial_, true, {}});
    return after_tag(after, raw);
  }
  if (name == "table") {
    std::size_t table = find("table", kInTableScope);
    if (table != npos && table_mode()) pop_through(table);  // a table in a table ends it
  }
  if (name == "form" && find("form", kWholeStack) != npos) return after_tag(after, raw);
  ended_.clear();
  implied_closes(name, t);

  if (f >= 0) {
    reconstruct();
    add(f, weight, page_.substr(begin + 1 + name.size(), after - begin - 1 - name.size()), Span{begin, after - begin});
    return after_tag(after, raw);
  }
  if (!(t & kNoReconstructBit)) reconstruct();
  if ((t & kVoidBit) || ((name == "svg" || name == "math") && self_closing)) return after_tag(after, raw);
  push(Item{name, 0, name == "svg" ? 's' : name == "math" ? 'm' : '\0'});
  if (t & kHolderBit) list_.push_back(Entry{-1, 0, {}, {}, ++serial_, true, {}});
  if (name == "select") ++selects_;
  if (name == "table") ++tables_;
  if (name == "noscript") fences_.push_back(Fence{stack_.size() - 1, serial_ + 1});
  after_tag(after, raw);
}

void FormattingCap::end_tag(const std::string& name, std::size_t begin, std::size_t after) {
  const unsigned t = tag_bits(name);
  text_until(begin);
  after_tag(after, false);
  if (std::size_t k = nearest({name}, false); open_above(k, top(kHtml)) && stack_[k].foreign)
    return pop_through(k);
  if (in_select()) {
    if (name == "select" || (((t & kTablePartBit) || name == "table") && select_in_table())) {
      close("select", kWholeStack);
      if (name == "select") return;
    } else if (name != "template") {
      if ((name == "option" || name == "optgroup") && stack_.back().name == name) pop_through(stack_.size() - 1);
      return;
    }
  }
  if (name == "noscript" && !fences_.empty()) return pop_through(fences_.back().item);
  if (int f = formatting_index(t); f >= 0) return end_formatting(f);
  if (name == "br") return reconstruct();
  if (name == "p") return close("p", kInButtonScope);
  if (name == "li") return close("li", kInListScope);
  if (name == "body" || name == "html") return;
  if (name == "template" || name == "applet" || name == "marquee" || name == "object") {
    std::size_t k = name == "template" ? find(name, kWholeStack) : find(name, kInTableScope);
    if (k == npos) return;
    pop_through(k);
    return clear_to_marker();
  }
  if ((t & kTablePartBit) || name == "table") return close(name, kInTableScope);
  if (t & kHeadingBit) {
    const std::size_t k = nearest({"h1", "h2", "h3", "h4", "h5", "h6"}, false);
    if (open_above(k, top(kInScope))) pop_through(k);
    return;
  }
  if (t & kClosedInScopeBit) return close(name, kInScope);
  if (name == "form") {
    std::size_t k = find("form", kInScope);
    if (k != npos) restack(k, npos);
    return;
  }
  end_other(name);
}

void FormattingCap::thin(std::string& copy) const {
  // An empty comment in the tag's place: it adds no text, and the offsets stay.
  for (auto [begin, length] : dropped_) {
    copy.replace(begin, length, length, ' ');
    copy[begin] = '<';
    copy[begin + 1] = '!';
    copy[begin + length - 1] = '>';
  }
}

}  // namespace cv::html::detail
