// Failed internal checks of the HTML parser library, turned into an exception while a parse runs
// on the calling thread (see GumboParse in html.cpp).
#pragma once

#include <string>

namespace cv::html::detail {

// Set while this thread is inside the parser library.
extern thread_local bool in_parse;

// Thrown out of the parser when one of its checks fails; never escapes the parse.
struct ParserCheckFailed {
  std::string what;
};

}  // namespace cv::html::detail
