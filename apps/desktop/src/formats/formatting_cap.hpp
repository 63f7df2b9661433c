#pragma once
// Bounding the formatting elements (a, b, big, code, em, font, i, nobr, s, small, strike,
// strong, tt, u) that the parser keeps reopening. One left open inside a block that closes
// stays on its list of active formatting elements, and every later text is preceded by a copy
// of each such element, attributes and all: a page of many distinct unclosed ones grows its
// tree, and the parser's time, with their number times the rest of the page.
//
// The pre-scan follows that list from the tags alone, erring towards keeping entries: a
// formatting start tag adds one, its end tag removes the latest of its name, a link ends the
// open link, a fourth identical one (same name, same attribute bytes) replaces the first as in
// the parser, and a table, cell, caption, applet, object, marquee, template or noscript holds
// what is added inside it apart (end tags inside touch only that), handing what is left on to
// the enclosing one when it ends (at most three identical). An entry weighs one plus its attributes. Each tag may be followed by a text that
// copies every entry, so an entry kept to the end costs its weight times the tags after it. A
// start tag is blanked out with spaces before the parse (offsets stay) when it would take the
// weight past kMaxOpenFormatting or, kept to the end, the copies made in all past
// kMaxFormattingCopies (html.hpp); pages below both are not touched.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::html::detail {

class FormattingCap {
 public:
  // The visitor of walk_tags hands each complete tag here: its lower-cased name, where it
  // begins and ends, and whether an end tag is read inside svg or math.
  explicit FormattingCap(std::string_view page);
  void start_tag(const std::string& name, std::size_t begin, std::size_t after, std::size_t attributes);
  void end_tag(const std::string& name, std::size_t begin, bool foreign);

  bool needed() const { return !dropped_.empty(); }
  // Blanks the dropped start tags in `copy` (of the page scanned).
  void thin(std::string& copy) const;

 private:
  struct Entry {
    int name;
    std::size_t weight;
    std::string_view attributes;  // the tag's bytes after its name
  };
  struct Region {
    int holder;  // the element that holds it apart, -1 for the page itself
    std::vector<Entry> entries;
  };
  std::string_view page_;
  std::size_t counted_ = 0;    // '<' before here are counted out of
  std::size_t tags_left_;      // the '<' from here on: a bound on the texts still to come
  std::size_t copies_ = 0;     // the entries copied so far, at most
  std::vector<Region> regions_{Region{-1, {}}};
  std::size_t open_[9] = {};  // regions of each holder
  std::size_t weight_ = 0;  // of the entries of every region
  std::vector<std::pair<std::size_t, std::size_t>> dropped_;  // begin and length of each tag

  void add(Region& r, Entry e);
  void remove_last(Region& r, int name);
  void end_region(std::size_t k);
  void pass(std::size_t begin);
};

}  // namespace cv::html::detail
