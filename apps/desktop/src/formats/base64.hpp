#pragma once
// Base64 in the standard alphabet with padding, and base64url without padding.
#include <optional>
#include <string>
#include <string_view>

namespace cv::base64 {

std::string encode(std::string_view bytes);
// nullopt when the text is not padded standard Base64.
std::optional<std::string> decode(std::string_view text);
// base64url (RFC 4648 section 5) without pad characters, as JSON Web Tokens use it.
std::optional<std::string> decode_url_nopad(std::string_view text);

}  // namespace cv::base64
