// The process's handler of failed assertions in C code. Inside an HTML parse on this thread a
// failed check becomes an exception that abandons the parse; anywhere else it reports and aborts
// as the C library's own handler does. This file must not see <assert.h>, which declares the
// handler as never throwing.
#include "formats/parser_checks.hpp"

#include <cstdio>
#include <cstdlib>

namespace cv::html::detail {
thread_local bool in_parse = false;
}  // namespace cv::html::detail

extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) {
  if (cv::html::detail::in_parse) {
    cv::html::detail::in_parse = false;
    throw cv::html::detail::ParserCheckFailed{std::string("internal check failed (") + assertion + ")"};
  }
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function ? function : "?", assertion);
  std::fflush(stderr);
  std::abort();
}
