#include "platform/url_parts.hpp"

#include <curl/curl.h>

#include <memory>

#include "formats/ascii_text.hpp"

namespace cv::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The flags libcurl reads a transfer's own address with.
constexpr unsigned kAddressFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<UrlParts> url_parts(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), kAddressFlags) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME, 0);
  // Where libcurl cannot give an IDN name in its ASCII form, the name as written.
  auto host = part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = part(u.get(), CURLUPART_HOST, 0);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return UrlParts{ascii::lower(*scheme), ascii::lower(*host), *port, part(u.get(), CURLUPART_USER, CURLU_URLDECODE),
                  part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)};
}

std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), kAddressFlags) != CURLUE_OK) return std::nullopt;
  // As libcurl follows a Location: spaces and bytes that cannot stand in an address are encoded.
  if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(),
                   kAddressFlags | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  return part(u.get(), CURLUPART_URL, 0);
}

}  // namespace cv::http
