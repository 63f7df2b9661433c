#pragma once
// Bounding the formatting elements (a, b, big, code, em, font, i, nobr, s, small, strike,
// strong, tt, u) that the parser keeps re-creating. One that a block closes over without its
// own end tag stays on the parser's list of active formatting elements, and the next text (or
// most start tags) re-creates it, attributes and all, inside whatever is open then. A page of
// many distinct ones left open in blocks that close grows its tree, and the parser's time, with
// their number times the blocks that follow.
//
// The pre-scan follows that list and the stack of open elements from the tags the tokenizer
// sees (raw text and comments are passed over), as far as it takes to know when an entry's
// element is closed under it: a formatting start tag adds an entry, its end tag removes it, a
// link ends the open link, a fourth identical one (same name, same attribute bytes) pushes out
// the first, table cells, captions, applets, objects, marquees and templates hold what is added
// inside them apart and drop it when they end. Where it is unsure, it takes an entry for closed.
// At each point where the parser re-creates the closed entries (a text, most start tags) it
// charges their weight, one plus their attributes, and more for long attribute values, to the
// page's copies.
//
// It runs only on a page whose parse went past its budget (html.hpp). Pages whose copies stay
// within the limit given, and whose list never weighs more than kMaxOpenFormatting (html.hpp),
// are not touched. Otherwise a formatting start tag that would take the list past
// kMaxOpenFormatting is dropped, and so are the closed entries whose re-creation would take the
// copies past the limit: their start tags (and the identical ones they
// had pushed out) become an empty comment of the same length, so offsets stay, and their text
// stays.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cv::html::detail {

// A list of tag names.
using Names = std::span<const std::string_view>;

// Whether `name` (lower-cased) is one of the formatting elements.
bool formatting_tag(std::string_view name);

class FormattingCap {
 public:
  // The visitor of walk_tags hands each complete tag here: its lower-cased name, where it
  // begins and ends.
  // `max_copies`: the copies the parser may make in all before start tags are dropped.
  FormattingCap(std::string_view page, std::size_t max_copies);
  void start_tag(const std::string& name, std::size_t begin, std::size_t after, std::size_t attributes,
                 bool self_closing);
  void end_tag(const std::string& name, std::size_t begin, std::size_t after);

  // Whether the tokenizer reads what follows this start tag as raw text.
  bool reads_raw_text(const std::string& name) const;
  // Whether "<![CDATA[" opens a CDATA section here (the current node is svg or math), whose
  // text hides what looks like tags in it.
  bool cdata() const { return !stack_.empty() && stack_.back().foreign; }
  // Whether a start tag here is read as HTML (no svg or math content is open around it).
  bool html_content() const { return stack_.empty() || !stack_.back().foreign_content(); }
  // The text after the last tag.
  void finish();

  bool needed() const { return !dropped_.empty(); }
  std::size_t dropped() const { return dropped_.size(); }
  std::size_t copies() const { return copies_; }
  // Blanks the dropped start tags in `copy` (of the page scanned).
  void thin(std::string& copy) const;

  struct Span {
    std::size_t begin;
    std::size_t length;
  };

 private:
  struct Entry {
    int name;  // -1 for the marker of a cell, caption, applet, object, marquee or template
    std::size_t weight;
    std::string_view attributes;  // the tag's bytes after its name
    Span tag;
    std::size_t serial;
    bool open;
    std::vector<Span> pushed_out;  // entries this one replaced or ended, dropped with it
    std::size_t cost() const;      // of a copy, which its attribute bytes add to
  };
  // What a search of the stack of open elements stops at: each kind of scope, the special
  // elements, those that end the search for an open li, dd or dt, html elements, and those
  // that are not table parts.
  enum Kind { kInScope, kInButtonScope, kInListScope, kInTableScope, kSpecials, kListItemStops, kHtml,
              kNotTableParts, kKinds, kWholeStack = kKinds };
  struct Item {
    std::string name;
    std::size_t serial;  // of its entry, 0 for an element that is not on the list
    char foreign;        // 's' for an svg element, 'm' for a math one, 0 for html
    int id = -1;         // its name, interned
    unsigned kinds = 0;  // a bit for each Kind it stops
    unsigned tags = 0;   // what the lists of names say of its name
    bool integration_point() const;  // of svg or math, where html is read again
    bool stops(unsigned scope) const;  // the bit of a list of names
    bool special() const;
    bool foreign_content() const;  // what is inside it is read as svg or math
  };
  // A noscript element: the parse that reads it as text sees nothing of what is inside, so
  // what happens there neither closes what is outside nor takes entries from before it.
  struct Fence {
    std::size_t item;    // its place on the stack
    std::size_t serial;  // entries from here on were added inside
  };

  std::string_view page_;
  std::size_t max_copies_;
  std::size_t text_from_ = 0;  // where the text after the last tag begins
  bool raw_ = false;           // whether that text is the body of a raw text element
  std::size_t copies_ = 0;
  std::size_t weight_ = 0;  // of the entries on the list
  std::size_t serial_ = 0;
  std::size_t selects_ = 0;  // select elements open
  std::size_t tables_ = 0;   // and tables
  std::vector<Entry> list_;
  std::vector<Item> stack_;
  std::vector<Fence> fences_;
  std::vector<Span> dropped_;
  std::vector<Span> ended_;  // the entries a start tag's implied end removed, and what went with them

  // An index of the stack, so that each search of it takes constant time however deep it is:
  // for each name, where its open elements are (all, and the html ones), and for each Kind,
  // where the elements of that kind are, in stack order.
  std::unordered_map<std::string, int> ids_;
  std::vector<int> free_ids_;  // of names no longer open, taken again by new ones
  std::vector<std::vector<std::size_t>> at_, html_at_;
  static constexpr unsigned kNotYet = ~0u;
  std::vector<std::array<unsigned, 3>> kinds_of_;  // of each name, as html, svg and math, once known
  std::vector<std::size_t> kind_at_[kKinds];

  void push(Item it);
  static unsigned kinds_of(const Item& it);
  void index_top();
  void unindex_top();
  void pop_item();
  void restack(std::size_t k, std::size_t to);
  std::size_t top(Kind kind) const { return kind_at_[kind].empty() ? std::string_view::npos : kind_at_[kind].back(); }
  std::size_t nearest(std::initializer_list<std::string_view> names, bool html) const;
  std::size_t item_of(const Entry& e) const;
  bool open_above(std::size_t k, std::size_t boundary) const;

  std::size_t floor() const { return fences_.empty() ? 0 : fences_.back().item; }
  bool fenced(const Entry& e) const { return !fences_.empty() && e.serial < fences_.back().serial; }
  bool in_select() const;
  bool select_in_table() const;
  bool table_mode() const;
  void clear_to_marker();
  std::size_t find(std::string_view name, Kind scope) const;
  Entry* entry(std::size_t serial);
  void pop_through(std::size_t k);
  void close(std::string_view name, Kind scope);
  void text_until(std::size_t begin);
  void reconstruct();
  void drop(const Entry& e);
  void add(int name, std::size_t weight, std::string_view attributes, Span tag);
  void end_formatting(int name);
  void end_other(const std::string& name);
  void implied_closes(const std::string& name, unsigned tags);
  void after_tag(std::size_t after, bool raw);
};

}  // namespace cv::html::detail
