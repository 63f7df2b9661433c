#include "extract/article_pictures.hpp"

#include <deque>

#include "articles/image_candidates.hpp"
#include "extract/subtree_measure.hpp"

namespace cv::extract {

// A lazy-loaded image leaves its `src` to a script that copies the real address from a data-
// attribute, and an image given by its candidates alone (`srcset`, no `src`) is shown from one
// of them. The cleaning takes away the class that may say so and drops an image without `src`,
// so the real address goes into `src` first, where the reader and the image download find it:
// the largest candidate, as of a lazy image's.
std::optional<std::string> picture_source(const Node& img) {
  std::deque<std::string> values;  // the views handed out stay where they are
  const auto lazy = lazy_source([&](std::string_view name) -> std::optional<std::string_view> {
    auto v = attribute_value(img, name);
    if (!v) return std::nullopt;
    return values.emplace_back(std::move(*v));
  });
  if (lazy) return std::string(lazy->address);
  if (img.has_attribute("src")) return std::nullopt;
  if (auto set = attribute_value(img, "srcset")) {
    const std::string_view best = best_candidate(*set);
    if (!best.empty()) return std::string(best);
  }
  return std::nullopt;
}

bool shows_picture(const Node& img) { return img.has_attribute("src") || picture_source(img); }

PictureStanding PictureStanding::of_top(const Node& top) {
  PictureStanding s;
  for (const Node* a = top.parent(); a; a = a->parent()) s.in_figure = s.in_figure || a->is_html("figure");
  return s;
}

PictureStanding PictureStanding::of_child(const Node& parent) const {
  return PictureStanding{in_figure || parent.is_html("figure")};
}

namespace {

// A table laid out as data rather than for the page's layout: header cells, a caption, or
// many rows of cells, and no table nested in it (layouts nest tables). Its images are what it
// tabulates. The walk stops at a nested table, so each node is met by the walk of the nearest
// table above it alone.
bool laid_out_as_data(const Node& table) {
  constexpr int kManyRows = 10;
  bool headed = false;
  int rows = 0;
  for (const Node* n = html::next_in_tree(&table, &table); n; n = html::next_in_tree(n, &table)) {
    if (!n->is_element()) continue;
    auto name = tag_name_lower(*n);
    if (*name == "table") return false;
    if (*name == "th" || *name == "caption") headed = true;
    else if (*name == "tr") ++rows;
  }
  return headed || rows >= kManyRows;
}

// A list whose every item is one picture (a gallery): each child element an `li` holding one
// image, the list holding no other image or item.
bool list_of_pictures(const Node& n, const SubtreeMeasure& m, std::size_t i) {
  if (tag_name_lower(n) != "ul") return false;
  std::int32_t items = 0;
  std::size_t number = i + 1;
  for (std::size_t k = 0; k < n.child_count(); number += m.size(number), ++k) {
    const Node* c = n.child(k);
    if (!c->is_element()) continue;
    if (tag_name_lower(*c) != "li" || m.count_below(number, SubtreeMeasure::Img) != 1 || m.pictures(number) != 1)
      return false;
    ++items;
  }
  return items > 0 && m.count_below(i, SubtreeMeasure::Li) == items &&
         m.count_below(i, SubtreeMeasure::Img) == items;
}

}  // namespace

BoxPictures::BoxPictures(const Node& box, const SubtreeMeasure& m, std::size_t i, PictureStanding at)
    : box_(box),
      images_(m.count_below(i, SubtreeMeasure::Img)),
      pictures_(m.pictures(i)),
      figure_images_(at.in_figure ? images_ : m.images_in_figures(i)),
      figure_pictures_(at.in_figure ? pictures_ : m.pictures_in_figures(i)),
      gallery_(images_ > 0 && list_of_pictures(box, m, i)) {}

bool BoxPictures::spare_image_test(std::int32_t text_blocks) const {
  return (images_ == 1 && pictures_ == 1) || gallery_ ||
         (images_ - figure_images_ <= text_blocks && figure_pictures_ > 0) ||
         (pictures_ > 0 && tag_name_lower(box_) == "table" && laid_out_as_data(box_));
}

bool BoxPictures::spare_length_test() const { return figure_pictures_ > 0 || gallery_; }

// A picture box's caption links its source or its subject; past one half the links are the
// box's point (icons, badges, tracking pixels).
bool BoxPictures::spare_link_density(std::int32_t paragraphs, bool own_text, float density) const {
  const bool picture_box = pictures_ > 0 && paragraphs == 0 && !own_text;
  return picture_box && density < 0.5f;
}

}  // namespace cv::extract
