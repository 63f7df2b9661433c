#pragma once
// Response bodies decoded into UTF-8 text by their byte-order mark or declared charset (ICU).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cv::http {

// Decodes bytes as text: a byte-order mark (UTF-8, UTF-16LE/BE) first, else the charset named in
// the Content-Type value, else UTF-8; undecodable bytes become U+FFFD. Latin-1 labels read as
// windows-1252, as browsers do.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& content_type);
// decode_text for an XML document: the XML declaration's encoding comes after the header's
// charset and before UTF-8, so a GBK or Shift_JIS feed served without a charset reads right.
std::string decode_xml_text(std::string_view bytes, const std::optional<std::string>& content_type);

// A body that needs the converter is turned into UTF-16 this many code units at a time, so the
// decoding holds about the text it makes beside the body, never a UTF-16 copy of all of it.
inline constexpr std::size_t kDecodeChunkUnits = std::size_t{1} << 15;

}  // namespace cv::http
