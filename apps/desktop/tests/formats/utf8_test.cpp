#include "formats/utf8.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each length boundary, on both sides: a wrong threshold or shift shows at one of them.
TEST(Utf8Append, EncodesEachLengthAtItsBounds) {
  struct Case {
    char32_t cp;
    const char* bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x4E2D, "\xE4\xB8\xAD"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    cv::utf8::append(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_TRUE(cv::utf8::valid(out));
  }
}

// The property's edges, and the zero-width and byte-order characters that look blank but are not.
TEST(Utf8WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(cv::utf8::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF})
    EXPECT_FALSE(cv::utf8::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

// What UTF-8 allows, worked out from the code point each sequence spells: the shortest form, no
// surrogate, nothing past U+10FFFF, and sequences back to back.
bool spells_code_points(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Every string of one and two bytes, every three-byte string led by E0-EF, and four-byte strings
// led by F0-F5 over the continuation bytes' edges; each alone, after fifteen ASCII bytes (so it
// straddles the sixteen-byte step) and in the middle of a longer text.
TEST(Utf8Valid, AgreesWithTheCodePointsASequenceSpells) {
  std::vector<std::string> cases;
  for (int a = 0; a < 256; ++a) {
    cases.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      cases.push_back({static_cast<char>(a), static_cast<char>(b)});
      if (a >= 0xE0 && a <= 0xEF)
        for (int c = 0; c < 256; c += (c >= 0x70 && c <= 0xC0) ? 1 : 16) cases.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xF0; a <= 0xF5; ++a)
    for (int b : edges)
      for (int c : edges)
        for (int d : edges) cases.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
  const std::string pad(15, 'a');
  int failures = 0;
  for (const std::string& c : cases) {
    const bool want = spells_code_points(c);
    for (const std::string& text : {c, pad + c, pad + c + pad + pad}) {
      if (cv::utf8::valid(text) == want) continue;
      ADD_FAILURE() << "valid() wrong for the bytes of case of length " << c.size() << " in text of length "
                    << text.size() << ": " << std::hex << static_cast<unsigned>(static_cast<unsigned char>(c[0]));
      if (++failures > 20) return;
    }
  }
}

}  // namespace

namespace {

using cv::utf8::BadBytes;

// Each rule on the bytes where the rules part: valid text decodes alike under all three.
TEST(Utf8Decode, EachRuleOnBadBytes) {
  struct Case {
    const char* bytes;
    char32_t own_value, unchecked, cut_is_replacement;
    std::size_t own_size, unchecked_size, cut_size;
  } cases[] = {
      {"A", 'A', 'A', 'A', 1, 1, 1},
      {"\xC3\xA9", 0xE9, 0xE9, 0xE9, 2, 2, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 0x1F600, 0x1F600, 4, 4, 4},
      {"\xC0\xA0", 0x20, 0x20, 0x20, 2, 2, 2},                  // overlong: the value it spells
      {"\x85" "a", 0x85, 0x161, 0x161, 1, 2, 2},                // stray continuation byte
      {"\xC9", 0xC9, 0x09, 0xFFFD, 1, 1, 1},                    // cut short by the end
      {"\xE0\xA0", 0xE0, 0x20, 0xFFFD, 1, 2, 1},
      {"\xF8\x80\x80\x80", 0xF8, 0, 0, 1, 4, 4},                // F8-FF: four bytes, low three bits
      {"\xFF\x80\x80\xA0", 0xFF, 0x1C0020, 0x1C0020, 1, 4, 4},
      {"\xC3 ", 0xE0, 0xE0, 0xE0, 2, 2, 2},                     // continuation bits unchecked
  };
  for (const auto& c : cases) {
    const std::string_view s = c.bytes;
    const auto own = cv::utf8::decode_at(s, 0, BadBytes::OwnValue);
    const auto unchecked = cv::utf8::decode_at(s, 0, BadBytes::Unchecked);
    const auto cut = cv::utf8::decode_at(s, 0, BadBytes::CutIsReplacement);
    const std::string name = ::testing::PrintToString(std::string(s));
    EXPECT_EQ(static_cast<std::uint32_t>(own.value), static_cast<std::uint32_t>(c.own_value)) << name;
    EXPECT_EQ(own.size, c.own_size) << name;
    EXPECT_EQ(static_cast<std::uint32_t>(unchecked.value), static_cast<std::uint32_t>(c.unchecked)) << name;
    EXPECT_EQ(unchecked.size, c.unchecked_size) << name;
    EXPECT_EQ(static_cast<std::uint32_t>(cut.value), static_cast<std::uint32_t>(c.cut_is_replacement)) << name;
    EXPECT_EQ(cut.size, c.cut_size) << name;
  }
  // Decoding starts where it is asked and never reads past the text.
  EXPECT_EQ(cv::utf8::decode_at(std::string_view("x\xE4\xB8\xAD", 3), 1, BadBytes::Unchecked).size, 2u);
}

// A character is a byte and the continuation bytes after it, from either end.
TEST(Utf8Walk, FirstAndLastCharacters) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string first, last;
  } cases[] = {
      {"", 3, "", ""},
      {"abc", 0, "", ""},
      {"abc", 5, "abc", "abc"},
      {"a\xC3\xA9\xE4\xB8\xAD" "b", 2, "a\xC3\xA9", "\xE4\xB8\xAD" "b"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80", "x"},
      {"\x80\x80" "ab\x80", 1, "\x80\x80", "b\x80"},
      {"\x80\x80" "ab\x80", 3, "\x80\x80" "ab\x80", "\x80\x80" "ab\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::utf8::first_chars(c.text, c.n), c.first) << ::testing::PrintToString(c.text) << " " << c.n;
    EXPECT_EQ(cv::utf8::last_chars(c.text, c.n), c.last) << ::testing::PrintToString(c.text) << " " << c.n;
  }
}

}  // namespace
