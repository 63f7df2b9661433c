#pragma once
// HTML to Markdown for notes written outside the program (the Obsidian export).
//
// The whole input is parsed as a document and its body converted. Images are the part other
// code relies on:
//  - an `img` without `width`, `height` and `align` becomes ![ALT](SRC) or ![ALT](SRC "TITLE"),
//    ALT empty when absent; each part is written so that a CommonMark reader reads it back as
//    the attribute holds it: SRC as link_destination below writes it (so placeholders such as
//    {{asset:name}} survive, and markdown_images below reads them back);
//  - an `img` with any of those three becomes a raw tag, lower-case `<img`, attributes in their
//    order as name="value" with the decoded value unchanged;
//  - an image inside a link stays whole: [![a](s)](href).
// Headings, paragraphs, line breaks, emphasis, links, lists, code, quotes, rules and tables get
// their usual Markdown forms; scripts, styles and other non-content elements are dropped.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formats/html.hpp"

namespace cv::markdown {

// Empty input gives the empty text. Throws cv::Error only for input the HTML layer refuses
// (nesting too deep, a parse past its budget). `room` is handed to the parse (html.hpp).
std::string html_to_markdown(const std::string& html, const html::ParseRoom& room = {});

// A link's or an image's destination, written so that a CommonMark reader reads `href` back byte
// for byte (line breaks, which no destination holds, left out): as it stands unless it holds
// blanks, control characters, parentheses or angle brackets, then in angle brackets with `<`, `>`
// and every backslash escaped. In either form a backslash that would escape what follows and a
// `&` that would start a character reference are escaped, and with `in_cell` a `|`: a table row
// is split at every bare one before its cells are read, and outside a table `\|` is read as `|`
// all the same.
std::string link_destination(std::string_view href, bool in_cell = false);

// An image's description, written so that a CommonMark reader reads `alt` back: brackets that do
// not pair, and a backslash that would escape what follows, are escaped; inside a table cell a
// `|` too.
std::string image_description(std::string_view alt, bool in_cell = false);

// An inline image of a Markdown text, as a CommonMark reader reads it: `![description](destination
// "title")`, the description's brackets balanced or escaped, the destination bare (its
// parentheses balanced) or in angle brackets, the title in double or single quotes or in
// parentheses. Positions are offsets into the text read.
struct MarkdownImage {
  std::size_t begin = 0, end = 0;                    // the whole image
  std::string_view description;                      // as written, escapes and all
  std::size_t destination_begin = 0, destination_end = 0;  // as written, angle brackets and all
  std::string destination;                           // as read: its escapes taken away
};

// The images of `text`, in order.
std::vector<MarkdownImage> markdown_images(std::string_view text);

}  // namespace cv::markdown
