#pragma once
// Addresses read the way libcurl reads them, through its own URL parser: what the transfer loop
// looks up, and where a redirect leads.
#include <optional>
#include <string>

namespace cv::http {

struct UrlParts {
  std::string scheme;  // lower case
  // Lower case; an IDN name in its ASCII (punycode) form where libcurl can make it; IPv6 in
  // brackets.
  std::string host;
  std::string port;  // the scheme's own when the address names none
  // The login the address names, percent-decoded as libcurl sends it.
  std::optional<std::string> user, password;
};

// The parts of an absolute address; none when libcurl could not read it either.
std::optional<UrlParts> url_parts(const std::string& url);

// The absolute address that `reference` (a Location value, maybe relative) names from `base`,
// as libcurl makes it when it follows a redirect; none when it cannot be read.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference);

}  // namespace cv::http
