#include "platform/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

namespace cv::http {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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
  std::string lower = lower_ascii(ct);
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

std::string decode_with(const char* icu_name, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu_name, &status);
  if (U_FAILURE(status) || conv == nullptr) return {};
  ucnv_setToUCallBack(conv, to_u_replace, nullptr, nullptr, nullptr, &status);
  std::u16string out;
  out.resize(bytes.size() * 2 + 16);
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  size_t used = 0;
  for (;;) {
    status = U_ZERO_ERROR;
    UChar* dst = reinterpret_cast<UChar*>(out.data()) + used;
    UChar* dst_end = reinterpret_cast<UChar*>(out.data()) + out.size();
    ucnv_toUnicode(conv, &dst, dst_end, &src, src_end, nullptr, true, &status);
    used = static_cast<size_t>(dst - reinterpret_cast<UChar*>(out.data()));
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  ucnv_close(conv);
  out.resize(used);
  std::string utf8;
  icu::UnicodeString(false, reinterpret_cast<const UChar*>(out.data()), static_cast<int32_t>(out.size()))
      .toUTF8String(utf8);
  return utf8;
}

// The encoding named in a leading XML declaration, e.g. `<?xml version="1.0" encoding="GBK"?>`.
// Only an ASCII-compatible declaration is read: a UTF-16 or UTF-32 body carries a byte-order mark,
// and such a name in bytes that read as ASCII is wrong, so it is ignored.
std::optional<std::string> xml_declared_encoding(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml") return std::nullopt;
  size_t end = bytes.find("?>");
  if (end == std::string_view::npos || end > 1024) return std::nullopt;
  std::string decl = lower_ascii(bytes.substr(0, end));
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
