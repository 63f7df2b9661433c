#pragma once
// The address a user types to subscribe, as the addresses to try in turn.
#include <string>
#include <string_view>
#include <vector>

namespace cv::feeds {

// - An http or https address: itself, exactly as typed.
// - An address without a scheme ("example.com/blog", "localhost:8080/blog", "[::1]:8080/x",
//   "//example.com/x"): the https address first, then the http one, each as the URL parser
//   writes it. "localhost:8080" reads like a scheme "localhost": a name followed by a colon and
//   a port is taken for a host and its port.
// - Anything else (another scheme, "htps://x", a text with blanks in it): itself, which the HTTP
//   client then refuses as no web address.
std::vector<std::string> addresses_to_try(std::string_view typed);

}  // namespace cv::feeds
