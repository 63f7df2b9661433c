#pragma once
// Listings and what of their content is their own.
//
// Inside a listing (a `pre`, or a `code`) the marks are the code's: a highlighter's "comment"
// span is the code's comment, its lines may stand in blocks of their own, an empty line is the
// code's. The extractor spares a listing's own content its furniture tests. But a page that
// leaves a listing open (no `</pre>` or `</code>`) has the parser put what follows into it, up
// to where the listing's parent ends: the rest of the article, its share bar, its forms, its
// comments. A `code` left open in a paragraph is more: the parser reopens it in every later
// block, so the page's text ends up in `code` elements that no tag of the page opened. None of
// that is the listing's, and it is cleaned as anywhere else.
//
// The parse tells which listings the page left open and which `code` elements it made itself
// (html::Node::left_open, made_by_parser): a listing closed by its own end tag holds what its
// author put there, whatever it is. In a listing left open, its own content is what comes
// before the page's content begins: at the first element that no listing holds (a paragraph,
// a heading, a section, a form or its controls, an embedded object or picture; in a `code`
// outside a `pre`, any block; a list or table after the listing's text, since one of lines
// holds all of them), or at the outermost block of lines around one (a line that holds more
// than a line's content is the page's), or at the outermost inline element around those that
// holds nothing of the listing's before them. A listing's own content is written by its author
// or a highlighter; both keep to text, inline marks and, in a `pre`, blocks of lines (`div`,
// lists, tables of line numbers), so what the page's markup puts after the listing begins at
// one of those.
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "extract/tree_queries.hpp"

namespace cv::extract {

// Where the own content of a listing left open ends.
struct ListingEnd {
  bool page_follows = false;       // the page's content begins inside the listing
  const Node* last_own = nullptr;  // then: the last node of the listing's own content, none if
                                   // it has none; never a comment
};

// Of a listing the page left open; the walk stops where the page's content begins.
ListingEnd listing_end(const Node& listing);

// The listing ends found by the pre-cleaning, for the cleaning after it: the pre-cleaning
// removes furniture from the page's content in a listing, which may be where that content
// began, and the listing's end is where it began in the page as parsed. A listing's own
// content is spared by both stages, so its last node stays. Keyed by the listing elements the
// pre-cleaning met; only live `pre` and `code` elements are looked up, and after the parse the
// extractor makes no element of either kind, so a key freed with its subtree is never met again.
using ListingEnds = std::unordered_map<const Node*, ListingEnd>;

// Which listing's own content each node of a walk in document order is. A walk keeps, for the
// children of each node it enters, the context enter() gives; a child is a listing's own
// content when own() holds for that context; the walk calls leave() with the same context once
// it is done with a child and all below it.
class ListingWalk {
 public:
  enum Kinds { PreAndCode, PreOnly };
  static constexpr int kNone = -1;

  // `ends` (may be null) keeps the ends found, and gives those found before.
  ListingWalk(Kinds kinds, ListingEnds* ends) : kinds_(kinds), ends_(ends) {}

  // Whether a node in this context is a listing's own content.
  bool own(int context) const { return context != kNone && !open_[static_cast<std::size_t>(context)].passed; }
  // Whether the page's content begins within the listing of this context: the listing was left
  // open, and what follows its own content is not its own.
  bool page_within(int context) const {
    if (context == kNone) return false;
    const Open& o = open_[static_cast<std::size_t>(context)];
    return o.last_own || o.passed;
  }
  // The context of the children of `n`, itself in `context`.
  int enter(const Node& n, int context);
  void leave(const Node& n, int context) {
    if (context != kNone && open_[static_cast<std::size_t>(context)].last_own == &n)
      open_[static_cast<std::size_t>(context)].passed = true;
  }
  // The context of `n` from its ancestors, for a walk that begins at `n`.
  int context_of(const Node& n);

 private:
  struct Open {
    const Node* last_own;  // the own content ends after it
    bool passed;           // the walk is past the listing's own content
  };
  bool begins_listing(const Node& n) const;

  Kinds kinds_;
  ListingEnds* ends_;
  std::vector<Open> open_;
};

}  // namespace cv::extract
