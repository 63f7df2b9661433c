#pragma once
// HTML to Markdown for notes written outside the program (the Obsidian export).
//
// The whole input is parsed as a document and its body converted. Images are the part other
// code relies on:
//  - an `img` without `width`, `height` and `align` becomes ![ALT](SRC) or ![ALT](SRC "TITLE"),
//    ALT empty when absent, SRC exactly as the attribute holds it (no escaping or encoding, so
//    placeholders such as {{asset:name}} survive);
//  - an `img` with any of those three becomes a raw tag, lower-case `<img`, attributes in their
//    order as name="value" with the decoded value unchanged;
//  - an image inside a link stays whole: [![a](s)](href).
// Headings, paragraphs, line breaks, emphasis, links, lists, code, quotes, rules and tables get
// their usual Markdown forms; scripts, styles and other non-content elements are dropped.
#include <string>
#include <string_view>

#include "formats/html.hpp"

namespace cv::markdown {

// Empty input gives the empty text. Throws cv::Error only for input the HTML layer refuses
// (nesting too deep, a parse past its budget). `room` is handed to the parse (html.hpp).
std::string html_to_markdown(const std::string& html, const html::ParseRoom& room = {});

}  // namespace cv::markdown
