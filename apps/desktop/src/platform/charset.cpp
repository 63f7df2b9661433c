#include "platform/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/ascii_text.hpp"
#include "formats/utf8.hpp"

namespace cv::http {

namespace {

using ascii::trim;

void to_u_replace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                  UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset/close/clone: nothing to write
  *err = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Labels that browsers read as windows-1252; ICU would read them as strict Latin-1 and lose
// the curly quotes and dashes that such pages carry in 0x80-0x9F.
bool is_latin1_label(const std::string& l) {
  static const char* kLabels[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1",
                                  "cp819",      "ibm819",    "iso-ir-100", "csisolatin1",
                                  "us-ascii",   "ascii",     "iso_8859-1:1987", "cp1252",
                                  "x-cp1252"};
  for (const char* k : kLabels)
    if (l == k) return true;
  return false;
}

std::optional<std::string> charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return std::nullopt;
  std::string ct = *content_type;
  std::string lower = ascii::lower(ct);
  size_t pos = 0;
  while ((pos = lower.find("charset", pos)) != std::string::npos) {
    size_t p = pos + 7;
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    if (p < lower.size() && lower[p] == '=') {
      ++p;
      while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
      std::string value;
      if (p < lower.size() && lower[p] == '"') {
        size_t end = lower.find('"', p + 1);
        value = lower.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
      } else {
        size_t end = lower.find_first_of("; \t", p);
        value = lower.substr(p, end == std::string::npos ? std::string::npos : end - p);
      }
      value = std::string(trim(value));
      if (!value.empty()) return value;
      return std::nullopt;
    }
    pos = p;
  }
  return std::nullopt;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Appends `more` bytes of text made from the first `consumed` bytes of the body, `left` bytes of it
// still to come. When the text outgrows its room, the new room is judged from the text made per
// body byte so far, so the text is not left holding twice what it needs.
void append_text(std::string& text, std::string_view more, std::size_t consumed, std::size_t left) {
  const std::size_t made = text.size() + more.size();
  if (made > text.capacity()) {
    const double per_byte = consumed == 0 ? 1.0 : static_cast<double>(made) / static_cast<double>(consumed);
    const auto rest = static_cast<std::size_t>(per_byte * static_cast<double>(left));
    // A fresh string takes the room asked for; reserve on a used one would double it instead.
    std::string bigger;
    bigger.reserve(std::max(made + rest + rest / 16 + 4096, text.capacity() + text.capacity() / 8));
    bigger.append(text);
    text.swap(bigger);
  }
  text.append(more);
}

std::string decode_with(const char* icu_name, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  Converter conv(ucnv_open(icu_name, &status));
  if (U_FAILURE(status) || conv == nullptr) return {};
  // Well-formed UTF-8 (no overlong forms, no encoded surrogates, nothing past U+10FFFF) comes out
  // of the converter as it went in, so it is taken as it stands, up to the first sequence that is
  // not (most bodies have none).
  std::size_t taken = 0;
  if (ucnv_getType(conv.get()) == UCNV_UTF8) {
    taken = utf8::first_invalid(bytes);
    if (taken == bytes.size()) return std::string(bytes);
  }
  ucnv_setToUCallBack(conv.get(), to_u_replace, nullptr, nullptr, nullptr, &status);
  std::string text;
  append_text(text, bytes.substr(0, taken), taken, bytes.size() - taken);

  // Each chunk of UTF-16 goes to UTF-8 before the next is made. A surrogate pair cut by the end
  // of a chunk keeps its first half back, at the start of the next one, so the pair is written
  // as one character.
  std::vector<UChar> units(kDecodeChunkUnits);
  std::vector<char> utf8(kDecodeChunkUnits * 3);  // a code unit makes at most three bytes
  const char* src = bytes.data() + taken;
  const char* const src_end = bytes.data() + bytes.size();
  std::size_t held = 0;
  for (;;) {
    status = U_ZERO_ERROR;
    UChar* dst = units.data() + held;
    ucnv_toUnicode(conv.get(), &dst, units.data() + units.size(), &src, src_end, nullptr, true, &status);
    const bool more = status == U_BUFFER_OVERFLOW_ERROR;
    auto made = static_cast<std::size_t>(dst - units.data());
    held = more && made > 0 && U16_IS_LEAD(units[made - 1]) ? 1 : 0;
    made -= held;
    if (made > 0) {
      UErrorCode utf8_status = U_ZERO_ERROR;
      int32_t length = 0;
      u_strToUTF8WithSub(utf8.data(), static_cast<int32_t>(utf8.size()), &length, units.data(),
                         static_cast<int32_t>(made), 0xFFFD, nullptr, &utf8_status);
      append_text(text, std::string_view(utf8.data(), static_cast<std::size_t>(length)),
                  static_cast<std::size_t>(src - bytes.data()), static_cast<std::size_t>(src_end - src));
    }
    if (held) units[0] = units[made];
    if (!more) break;
  }
  return text;
}

// The encoding named in a leading XML declaration, e.g. `<?xml version="1.0" encoding="GBK"?>`.
// Only an ASCII-compatible declaration is read: a UTF-16 or UTF-32 body carries a byte-order mark,
// and such a name in bytes that read as ASCII is wrong, so it is ignored.
std::optional<std::string> xml_declared_encoding(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml") return std::nullopt;
  size_t end = bytes.find("?>");
  if (end == std::string_view::npos || end > 1024) return std::nullopt;
  std::string decl = ascii::lower(bytes.substr(0, end));
  size_t p = decl.find("encoding");
  if (p == std::string::npos) return std::nullopt;
  p += 8;
  while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
  if (p >= decl.size() || decl[p] != '=') return std::nullopt;
  ++p;
  while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return std::nullopt;
  size_t close = decl.find(decl[p], p + 1);
  if (close == std::string::npos) return std::nullopt;
  std::string name = decl.substr(p + 1, close - p - 1);
  if (name.empty() || name.rfind("utf-16", 0) == 0 || name.rfind("utf-32", 0) == 0) return std::nullopt;
  return name;
}

// The ICU converter for a charset label, or nothing when ICU does not know the label.
std::optional<std::string> converter_for(const std::string& label) {
  if (is_latin1_label(label)) return "windows-1252";
  UErrorCode status = U_ZERO_ERROR;
  UConverter* probe = ucnv_open(label.c_str(), &status);
  bool known = U_SUCCESS(status) && probe != nullptr;
  if (probe) ucnv_close(probe);
  if (known) return label;
  return std::nullopt;
}

std::string decode_by(std::string_view bytes, const std::optional<std::string>& content_type,
                      bool consult_xml_declaration) {
  auto starts = [&](std::string_view p) { return bytes.substr(0, p.size()) == p; };
  if (starts("\xEF\xBB\xBF")) return decode_with("UTF-8", bytes.substr(3));
  if (starts("\xFF\xFE")) return decode_with("UTF-16LE", bytes.substr(2));
  if (starts("\xFE\xFF")) return decode_with("UTF-16BE", bytes.substr(2));
  if (auto cs = charset_of(content_type))
    if (auto name = converter_for(*cs)) return decode_with(name->c_str(), bytes);
  if (consult_xml_declaration)
    if (auto declared = xml_declared_encoding(bytes))
      if (auto name = converter_for(*declared)) return decode_with(name->c_str(), bytes);
  return decode_with("UTF-8", bytes);
}

}  // namespace

std::string decode_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  return decode_by(bytes, content_type, false);
}

std::string decode_xml_text(std::string_view bytes, const std::optional<std::string>& content_type) {
  return decode_by(bytes, content_type, true);
}

}  // namespace cv::http
