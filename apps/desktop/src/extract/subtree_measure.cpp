#include "extract/subtree_measure.hpp"

#include <algorithm>
#include <cmath>

#include "extract/article_pictures.hpp"

namespace cv::extract {

float text_score(std::size_t punctuation_matches, std::size_t chars) {
  float m = static_cast<float>(punctuation_matches);
  return (m + 1.0f) + std::min(std::floor(static_cast<float>(chars) / 100.0f), 3.0f);
}

const std::vector<std::string_view>& block_level_tags() {
  static const std::vector<std::string_view> tags{"a",   "blockquote", "dl",    "div", "img",
                                                  "ol",  "p",          "pre",   "table", "ul"};
  return tags;
}

SubtreeMeasure::SubtreeMeasure(const Node& root, TextScores scores) {
  std::size_t count = 0;
  for (const Node* n = &root; n; n = html::next_in_tree(n, &root)) ++count;
  nodes_.reserve(count);
  parent_.reserve(count);
  facts_.reserve(count);
  if (scores == WithTextScores) text_.resize(count);
  std::vector<std::size_t> open;  // indices of the ancestors of the node being numbered
  for (const Node* n = &root; n; n = html::next_in_tree(n, &root)) {
    std::size_t i = parent_.size();
    while (!open.empty() && nodes_[open.back()] != n->parent()) open.pop_back();
    parent_.push_back(open.empty() ? kNone : open.back());
    nodes_.push_back(n);
    open.push_back(i);
    Facts f;
    if (n->is_text()) {
      f.own_text = char_count(trim(n->data()));
      if (scores == WithTextScores) text_[i] = {char_count(n->data()), PunctuationCount(n->data())};
    } else if (auto name = tag_name_lower(*n)) {
      f.block_level = std::find(block_level_tags().begin(), block_level_tags().end(), *name) !=
                      block_level_tags().end();
      static constexpr std::string_view kCountedTags[kCounted] = {"p", "img", "li", "input", "embed", "pre"};
      for (int c = 0; c < kCounted; ++c)
        if (*name == kCountedTags[c]) f.counted = c;
      if (*name == "a") anchors_.push_back(i);
      f.figure = *name == "figure";
      f.picture = f.counted == Img && shows_picture(*n);
    }
    facts_.push_back(f);
  }
  // Children come after their parent: one backward sweep adds every node into its parent.
  for (std::size_t i = facts_.size(); i-- > 1;) {
    const Facts& f = facts_[i];
    Facts& up = facts_[parent_[i]];
    up.text_length += nodes_[i]->is_text() ? f.own_text : f.text_length;
    if (scores == WithTextScores) {
      TextFacts& t = text_[parent_[i]];
      t.chars += text_[i].chars;
      // Later siblings are added first: each child's text goes in front of theirs.
      t.punctuation.prepend(text_[i].punctuation);
    }
    up.size += f.size;
    up.block_below = up.block_below || f.block_level || f.block_below;
    up.pictures += f.pictures + (f.picture ? 1 : 0);
    up.figure_images += f.figure ? f.below[Img] : f.figure_images;
    up.figure_pictures += f.figure ? f.pictures : f.figure_pictures;
    for (int c = 0; c < kCounted; ++c) up.below[c] += f.below[c] + (f.counted == c ? 1 : 0);
  }
  anchor_text_before_.reserve(anchors_.size() + 1);
  anchor_text_before_.push_back(0);
  for (std::size_t a : anchors_) anchor_text_before_.push_back(anchor_text_before_.back() + facts_[a].text_length);
}

float SubtreeMeasure::link_density(std::size_t i) const {
  std::size_t total = facts_[i].text_length;
  if (total == 0) return 0.0f;
  auto a = std::upper_bound(anchors_.begin(), anchors_.end(), i);
  auto end = std::lower_bound(a, anchors_.end(), i + facts_[i].size);
  // While the total stays below 2^24 every partial sum is a whole number a float holds
  // exactly, so the float sum in document order is the whole-number sum: no walk of the
  // anchors of each block, which cost their count again at every level of a deep page.
  std::size_t whole = anchor_text_before_[static_cast<std::size_t>(end - anchors_.begin())] -
                      anchor_text_before_[static_cast<std::size_t>(a - anchors_.begin())];
  if (whole < (std::size_t{1} << 24)) return static_cast<float>(whole) / static_cast<float>(total);
  float sum = 0.0f;
  for (; a != end; ++a) sum += static_cast<float>(facts_[*a].text_length);
  return sum / static_cast<float>(total);
}

std::size_t SubtreeMeasure::anchor_text(std::size_t i) const {
  auto a = std::upper_bound(anchors_.begin(), anchors_.end(), i);
  auto end = std::lower_bound(a, anchors_.end(), i + facts_[i].size);
  return anchor_text_before_[static_cast<std::size_t>(end - anchors_.begin())] -
         anchor_text_before_[static_cast<std::size_t>(a - anchors_.begin())];
}

}  // namespace cv::extract
