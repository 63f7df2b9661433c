#pragma once
// Web addresses as browsers read them (the WHATWG URL standard): parsing with or without a base,
// serialisation, and relative resolution. Covers the special schemes (http, https, ws, wss, ftp,
// file) and every other scheme as an opaque or path URL; internationalised host names go through
// IDNA (libidn2). What this parser accepts and how it normalises matches a browser's `URL`:
// "HTTPS://Example.COM:443/a/./b/../c" becomes "https://example.com/a/c", backslashes act as
// slashes in special URLs, tabs and line feeds are dropped, "//host/x" takes the base's scheme.
//
// Only the parse is provided: there are no setters (the program never edits a URL in place).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::url {

class Url {
 public:
  // Parses `input`, resolved against `base` when given; none when it is not a valid URL.
  // Input that is not valid UTF-8 is read with U+FFFD replacement.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // Resolves a reference against this URL (empty ref = this URL without its fragment).
  std::optional<Url> join(std::string_view ref) const { return parse(ref, this); }

  // The whole serialised URL ("href").
  const std::string& href() const { return href_; }
  std::string without_fragment() const;

  const std::string& scheme() const { return scheme_; }  // lower case, no ':'
  bool is_special() const;
  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }
  bool has_host() const { return host_.has_value(); }
  // The serialised host: a lower-case ASCII domain (punycode for IDNs), a dotted IPv4 address,
  // "[v6]", an opaque host, or "" (file URLs, and URLs without a host).
  std::string host() const { return host_.value_or(""); }
  // The port when one was given and it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  std::string pathname() const;                         // "/a/b", or the opaque path
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }        // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'

 private:
  std::string scheme_;
  std::string username_, password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_, fragment_;
  std::string href_;

  void serialise();
  friend class Parser;
};

// Resolves `ref` against the absolute URL `base`; none when either fails to parse.
std::optional<std::string> resolve(std::string_view base, std::string_view ref);

// The scheme's default port (80 for http and ws, 443 for https and wss, 21 for ftp).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace cv::url
