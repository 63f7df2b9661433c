#include "formats/formatting_cap.hpp"

#include <algorithm>

#include "formats/html.hpp"

namespace cv::html::detail {
namespace {

int formatting_index(std::string_view t) {
  static const char* const kNames[] = {"a",     "b",  "big",    "code",   "em", "font", "i",
                                       "nobr",  "s",  "small",  "strike", "strong", "tt", "u"};
  for (int k = 0; k < 14; ++k)
    if (t == kNames[k]) return k;
  return -1;
}

// The elements that hold apart what is added inside them: those that put a marker on the list,
// noscript (its content is text once renamed), and table, whose end closes its cells.
int holder_index(std::string_view t) {
  static const char* const kNames[] = {"td", "th", "caption", "table", "applet", "object", "marquee", "template", "noscript"};
  for (int k = 0; k < 9; ++k)
    if (t == kNames[k]) return k;
  return -1;
}
constexpr int kTable = 3;

// Tags that close an open cell or caption.
bool closes_cell_on_start(std::string_view t) {
  return t == "td" || t == "th" || t == "tr" || t == "tbody" || t == "thead" || t == "tfoot" ||
         t == "caption" || t == "col" || t == "colgroup";
}
bool closes_cell_on_end(std::string_view t) { return t == "tr" || t == "tbody" || t == "thead" || t == "tfoot"; }
bool cell(int holder) { return holder >= 0 && holder < kTable; }

}  // namespace

void FormattingCap::add(Region& r, Entry e) {
  auto same = [&e](const Entry& o) { return o.name == e.name && o.attributes == e.attributes; };
  if (std::count_if(r.entries.begin(), r.entries.end(), same) >= 3) {
    auto first = std::find_if(r.entries.begin(), r.entries.end(), same);
    weight_ -= first->weight;
    r.entries.erase(first);
  }
  weight_ += e.weight;
  r.entries.push_back(e);
}

void FormattingCap::remove_last(Region& r, int name) {
  auto it = std::find_if(r.entries.rbegin(), r.entries.rend(), [name](const Entry& o) { return o.name == name; });
  if (it == r.entries.rend()) return;
  weight_ -= it->weight;
  r.entries.erase(std::next(it).base());
}

void FormattingCap::end_region(std::size_t k) {
  while (regions_.size() > k && regions_.size() > 1) {
    Region top = std::move(regions_.back());
    regions_.pop_back();
    --open_[top.holder];
    for (const Entry& e : top.entries) {
      weight_ -= e.weight;
      add(regions_.back(), e);
    }
  }
}

FormattingCap::FormattingCap(std::string_view page)
    : page_(page), tags_left_(static_cast<std::size_t>(std::count(page.begin(), page.end(), '<'))) {}

void FormattingCap::pass(std::size_t begin) {
  tags_left_ -= static_cast<std::size_t>(std::count(page_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                                    page_.begin() + static_cast<std::ptrdiff_t>(begin), '<'));
  counted_ = begin;
  copies_ += weight_;
}

void FormattingCap::start_tag(const std::string& name, std::size_t begin, std::size_t after,
                              std::size_t attributes) {
  pass(begin);
  int h = holder_index(name);
  if (closes_cell_on_start(name))
    while (cell(regions_.back().holder)) end_region(regions_.size() - 1);
  if (h == kTable && regions_.back().holder == kTable) end_region(regions_.size() - 1);  // a table in a table ends it
  if (h >= 0) {
    regions_.push_back(Region{h, {}});
    ++open_[h];
    return;
  }
  int f = formatting_index(name);
  if (f < 0) return;
  std::size_t weight = 1 + attributes;
  // Kept on the list to the end, this entry is copied before each later text at most.
  std::size_t kept = weight_ + weight;
  if (kept > kMaxOpenFormatting || copies_ + kept * tags_left_ > kMaxFormattingCopies) {
    dropped_.emplace_back(begin, after - begin);
    return;
  }
  if (f == 0) remove_last(regions_.back(), f);  // a new link ends the open one
  add(regions_.back(), Entry{f, weight, page_.substr(begin + 1 + name.size(), after - begin - 1 - name.size())});
}

void FormattingCap::end_tag(const std::string& name, std::size_t begin, bool foreign) {
  pass(begin);
  int f = formatting_index(name);
  if (f >= 0) {
    if (!foreign) remove_last(regions_.back(), f);
    return;
  }
  if (closes_cell_on_end(name)) {
    while (cell(regions_.back().holder)) end_region(regions_.size() - 1);
    return;
  }
  int h = holder_index(name);
  if (h < 0 || open_[h] == 0) return;
  for (std::size_t k = regions_.size(); k-- > 1;)
    if (regions_[k].holder == h) {
      end_region(k);
      return;
    }
}

void FormattingCap::thin(std::string& copy) const {
  for (auto [begin, length] : dropped_) copy.replace(begin, length, length, ' ');
}

}  // namespace cv::html::detail
