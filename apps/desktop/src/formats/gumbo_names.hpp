// The local name of an element of gumbo's tree, as the DOM has it. Needs only <gumbo.h> and
// header-only helpers: html-tree-dump builds it against other copies of the parser.
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>

#include "formats/ascii_text.hpp"

namespace cv::html {

// The tag's own name, or the source's for a tag gumbo does not know (the tokenizer folds ASCII
// case alone), with SVG's mixed-case names restored.
inline std::string gumbo_element_name(const GumboElement& e) {
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else if (e.original_tag.length > 0) {
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    name = cv::ascii::lower(std::string_view(piece.data, piece.length));
  }
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
    GumboStringPiece piece{name.data(), name.size()};
    if (const char* svg = gumbo_normalize_svg_tagname(&piece)) name = svg;
  }
  return name;
}

}  // namespace cv::html
