#pragma once
// Mends the faults that feeds found on the web commonly carry and XML refuses, so that a document
// the strict reader turns down can be read once more the way a lenient reader does: blanks before
// the XML declaration, HTML named references, "&#X" references, a bare '&', the characters XML
// allows nowhere (control characters, U+FFFE, U+FFFF), and end tags missing at the end of the
// document. A document cut short ends where its last whole markup ends: a tag, comment, CDATA
// section or processing instruction the cut falls inside is left out, and an RSS item or Atom
// entry the cut falls inside is dropped, not closed. Nothing else changes: CDATA sections,
// comments and the document type declaration are copied as they are, and no new structure is
// guessed.
#include <string>
#include <string_view>

namespace cv::feed_repair {

std::string repair(std::string_view text);

}  // namespace cv::feed_repair
