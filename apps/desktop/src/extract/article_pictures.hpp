#pragma once
// Which of a page's pictures are the article's, and what each shows: the real picture a lazy-
// loading page keeps in a `noscript` behind its stand-in, the source the cleaning gives an image
// whose own `src` is left to a script, and the boxes of pictures (with their captions) that the
// boilerplate test must not take for page furniture.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extract/tree_queries.hpp"

namespace cv::extract {

class SubtreeMeasure;

// A lazy-loading page puts a stand-in in the image (a transparent pixel, a blurred thumbnail)
// and the real picture in a `noscript` after it, for readers without scripts. The parse keeps
// a noscript's content as one text, so the real address is never read unless it is parsed.
//
// The stand-in that the noscript follows: the image of the element before it, where that
// element is, or holds only, one image (blanks and comments between are passed over). Images
// with no source at all before it are slots a script fills: they are looked past to the
// stand-in before them, and stand in themselves where there is none. Null where the noscript
// follows no such element.
Node* stand_in_before(const Node& noscript);
// The picture of a noscript whose text, parsed, is exactly one image that the cleaning keeps;
// null for any other noscript (text, two images, a frame, a pixel, an image with nothing to
// show). The image comes out of its own small tree, to take the stand-in's place.
std::unique_ptr<Node> noscript_picture(const Node& noscript);

// The address an image shows where its `src` is not its own: a lazy-loaded image's real
// address, or the largest candidate of an image given by `srcset` alone. Only a web address (or
// one relative to the page) is taken. None where `src` is the image's own, or nothing is usable.
std::optional<std::string> picture_source(const Node& img);

// Whether the image declares itself a pixel or so wide or high (a tracking pixel, a spacer):
// invisible, and never the article's.
bool declares_pixel(const Node& img);
// Whether the image is a drawing with nothing in it: an svg in a data: address whose root holds
// no element. Layout scripts put one beside a picture, sized like it, to keep its room while the
// picture loads; shown on its own it is a blank the size of the picture above the picture.
bool empty_drawing(const Node& img);
// Whether the image shows nothing the reader could see: a pixel or an empty drawing.
bool shows_nothing(const Node& img);

// Whether the cleaning keeps the image, with a source to show.
bool shows_picture(const Node& img);

class PictureParent;

// What the cleaning asks of the pictures below each node of its measured subtree, taken in one
// sweep of it when first asked (a walk for each box would cost a deep page its depth again at
// every level).
class PictureMeasure {
 public:
  explicit PictureMeasure(const SubtreeMeasure& m) : m_(m) {}
  // The text of the links in the captions of box `i` and of the boxes it holds its pictures in,
  // down through the children that hold them.
  std::size_t links_in_captions(std::size_t i) const;
  // Whether the images below `i` that lie in a link below it link to sharing services' pages,
  // one at least.
  bool shares_alone(std::size_t i) const;

 private:
  struct Facts {
    std::size_t caption_links = 0;
    std::int32_t shares = 0, other_links = 0, unlinked = 0;  // images by the link they lie in
  };
  void take() const;
  const SubtreeMeasure& m_;
  mutable std::vector<Facts> facts_;  // empty until asked
};

// Where a judged node stands among the pictures above it.
struct PictureStanding {
  bool in_figure = false;   // a figure holds it: the page's own word that it is content
  bool in_caption = false;  // it is, or stands in, the text beside a picture in its box
  PictureParent* box = nullptr;  // the box whose caption it is, when it is a child of that box
  const PictureMeasure* measure = nullptr;  // of the cleaning it stands in

  // The standing of the top of a cleaning, from its ancestors.
  static PictureStanding of_top(const Node& top);
};

// What a node (number `i` of the measure, standing at `at`) says of its children: the blocks of
// text that stand beside its pictures are their captions. A caption that stays only for its
// picture is held by its box, and goes if the box keeps no picture once cleaned.
class PictureParent {
 public:
  PictureParent(const Node& n, const SubtreeMeasure& m, std::size_t i, PictureStanding at);
  // The standing of a child, number `child_number` of the measure. The standing names this
  // box, which must then stay where it is while the child is judged.
  PictureStanding of_child(const Node& child, std::size_t child_number);

  // A caption of this box that stays only for its picture.
  void hold(const Node& caption) { held_.push_back(&caption); }
  // The children of the cleaned node `n` that go: those `noted`, and the captions held for
  // pictures that none of its other children keeps.
  std::vector<Node*> going(const std::vector<Node*>& noted, const Node& n) const;

 private:
  const SubtreeMeasure* m_;
  PictureStanding at_;
  bool figure_;
  bool captions_;  // its blocks of text are the captions of its pictures
  std::vector<const Node*> held_;
};

// What the pictures of a box (a judged form, table, ul or div, number `i` of the measure)
// spare it of the boilerplate test. The image and length tests take boxes of pictures without
// text for furniture; these hold the article's own pictures: one picture alone, the pictures of
// a figure (the page's own word that they are content), a gallery list, the pictures a data
// table tabulates. Only pictures the cleaning keeps spare their box: a table or list left
// empty would stay. A list of share buttons is judged as any list.
class BoxPictures {
 public:
  BoxPictures(const Node& box, const SubtreeMeasure& m, std::size_t i, PictureStanding at);

  // The image test, for a box that holds more images than `text_blocks` (paragraphs, and its
  // own text counted twice).
  bool spare_image_test(std::int32_t text_blocks) const;
  // The length test, for a box shorter than a caption. A caption spared for its picture is
  // held by its box.
  bool spare_length_test() const;
  // The link-density test, for a box dense with links; a caption, as above.
  bool spare_link_density() const;

 private:
  const Node& box_;
  const SubtreeMeasure& m_;
  std::size_t i_;
  PictureStanding at_;
  std::int32_t images_;
  std::int32_t pictures_;
  std::int32_t figure_images_;
  std::int32_t figure_pictures_;
  bool shares_;
  bool gallery_;
};

}  // namespace cv::extract
