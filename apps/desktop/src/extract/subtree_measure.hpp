#pragma once
// The measures of a subtree that the extractor's stages read, taken for every node in one pass.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "extract/tree_queries.hpp"

namespace cv::extract {

// content_score from the measures of the collected text.
float text_score(std::size_t punctuation_matches, std::size_t chars);

// The tags whose presence below a division keeps it from being a scoring block.
const std::vector<std::string_view>& block_level_tags();

// The measures that scoring, selection and the boilerplate test take of a subtree, taken for
// every node in one pass. They hold only while the subtree does not change: scoring and
// selection edit nothing, and cleaning judges each node before anything below it is touched.
// Nodes are numbered in document order from the root (0), the order in which the stages meet
// them. Each value equals the tree query of the same name on that node, and the text score
// equals what content_score reads from the node's collected text.
class SubtreeMeasure {
 public:
  enum Counted { P, Img, Li, Input, Embed, Pre, kCounted };

  // The text scores are taken only when asked: the cleaning needs none.
  enum TextScores { WithTextScores, WithoutTextScores };

  SubtreeMeasure(const Node& root, TextScores scores);

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The node of a number, and the number of the node's parent (kNone for the root).
  const Node& node(std::size_t i) const { return *nodes_[i]; }
  std::size_t parent_of(std::size_t i) const { return parent_[i]; }
  // Nodes in the measured subtree.
  std::size_t count() const { return nodes_.size(); }
  std::size_t text_length(std::size_t i) const { return facts_[i].text_length; }
  // Nodes in the subtree, the node included: its next sibling's number is i + size(i).
  std::size_t size(std::size_t i) const { return facts_[i].size; }
  bool has_block_level_descendant(std::size_t i) const { return facts_[i].block_below; }
  std::int32_t count_below(std::size_t i, Counted c) const { return facts_[i].below[c]; }
  // The images below the node that the cleaning keeps (they have a source to show); the images
  // below it that stand in a figure below it, and of them those kept.
  std::int32_t pictures(std::size_t i) const { return facts_[i].pictures; }
  // Whether the node is itself an image the cleaning keeps.
  bool is_picture(std::size_t i) const { return facts_[i].picture; }
  std::int32_t images_in_figures(std::size_t i) const { return facts_[i].figure_images; }
  std::int32_t pictures_in_figures(std::size_t i) const { return facts_[i].figure_pictures; }
  float content_score(std::size_t i) const { return text_score(text_[i].punctuation.matches(), text_[i].chars); }

  // link_density: the anchors below a node are those numbered after it within its size.
  float link_density(std::size_t i) const;
  // The text_length of the anchors below the node, summed (an anchor in an anchor counts twice).
  std::size_t anchor_text(std::size_t i) const;

 private:
  struct Facts {
    std::size_t own_text = 0;     // a text node: its trimmed characters
    std::size_t text_length = 0;  // of the subtree
    std::size_t size = 1;         // nodes in the subtree, itself included
    int counted = -1;             // which Counted tag the element is, if any
    bool block_level = false;
    bool block_below = false;
    bool figure = false;
    bool picture = false;  // an image the cleaning keeps
    std::int32_t below[kCounted] = {};
    std::int32_t pictures = 0;
    std::int32_t figure_images = 0;
    std::int32_t figure_pictures = 0;
  };
  struct TextFacts {
    std::size_t chars = 0;  // of the subtree's text, untrimmed
    PunctuationCount punctuation;
  };
  std::vector<const Node*> nodes_;
  std::vector<std::size_t> parent_;
  std::vector<Facts> facts_;
  std::vector<TextFacts> text_;
  std::vector<std::size_t> anchors_;  // numbers of the `a` elements, ascending
  std::vector<std::size_t> anchor_text_before_;  // text_length of the anchors before each one, summed
};

}  // namespace cv::extract
