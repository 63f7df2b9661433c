#pragma once
// Which of a page's pictures are the article's, and what each shows: the source the cleaning
// gives an image whose own `src` is left to a script, and the boxes of pictures that the
// boilerplate test must not take for page furniture.
#include <cstdint>
#include <optional>
#include <string>

#include "extract/tree_queries.hpp"

namespace cv::extract {

class SubtreeMeasure;

// The address an image shows where its `src` is not its own: a lazy-loaded image's real
// address, or the largest candidate of an image given by `srcset` alone. None where `src` is
// the image's own.
std::optional<std::string> picture_source(const Node& img);

// Whether the cleaning keeps the image with a source to show.
bool shows_picture(const Node& img);

// Where a judged node stands among the pictures above it.
struct PictureStanding {
  bool in_figure = false;  // a figure holds it: the page's own word that it is content

  // The standing of the top of a cleaning, from its ancestors.
  static PictureStanding of_top(const Node& top);
  // The standing of a child of `parent`, which stands at this.
  PictureStanding of_child(const Node& parent) const;
};

// What the pictures of a box (a judged form, table, ul or div, number `i` of the measure)
// spare it of the boilerplate test. The image and length tests take boxes of pictures without
// text for furniture; these hold the article's own pictures: one picture alone, the pictures of
// a figure (the page's own word that they are content), a gallery list, the pictures a data
// table tabulates. Only pictures the cleaning keeps spare their box: a table or list left
// empty would stay.
class BoxPictures {
 public:
  BoxPictures(const Node& box, const SubtreeMeasure& m, std::size_t i, PictureStanding at);

  // The image test, for a box that holds more images than `text_blocks` (paragraphs, and its
  // own text counted twice).
  bool spare_image_test(std::int32_t text_blocks) const;
  // The length test, for a box shorter than a caption.
  bool spare_length_test() const;
  // The link-density test, for a box dense with links: `paragraphs` below it, `own_text`
  // whether it holds text of its own, `density` its link density.
  bool spare_link_density(std::int32_t paragraphs, bool own_text, float density) const;

 private:
  const Node& box_;
  std::int32_t images_;
  std::int32_t pictures_;
  std::int32_t figure_images_;
  std::int32_t figure_pictures_;
  bool gallery_;
};

}  // namespace cv::extract
