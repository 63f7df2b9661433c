/*
 * Converts between bytes and Base64 text: OpenSSL does the encoding, while both decoders share one
 * strict loop that answers nullopt for bad input.
 */
#include "formats/base64.hpp"

#include <openssl/evp.h>

namespace cv::base64 {

std::string encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 symbols, so 4 bytes take 8. The NUL that EVP_EncodeBlock
  // appends falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

// Decodes groups of 4 symbols; a final group of 2 or 3 symbols carries 1 or 2 bytes. The
// unused low bits of the last symbol must be zero (canonical encoding).
std::optional<std::string> decode_symbols(std::string_view s, bool url) {
  // A lone last symbol carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value_of(c, url);
    if (v < 0) return std::nullopt;
    // Bits already written out stay in acc and shift off its top; at most 12 are pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "QQ" leaves 0000 and gives "A"; "QR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // A third '=' stays in the text, where value_of rejects it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_symbols(text.substr(0, text.size() - pad), false);
}

std::optional<std::string> decode_url_nopad(std::string_view text) {
  return decode_symbols(text, true);
}

}  // namespace cv::base64
