/*
 * Checks chunked charset decoding against a plain ICU decoding of the whole body at once. A case
 * carries a body and its header for the code under test, plus the converter name and mark length
 * for the ICU side; expect_reference runs both and same_text reports where they part. The bodies
 * are built to put bad bytes, split characters and surrogate halves around multiples of the chunk
 * size, where a chunked decoder has state to carry over. Large bodies from fixed random seeds
 * cover what the hand-made ones do not.
 */
#include "platform/charset.hpp"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

using cv::http::decode_text;
using cv::http::decode_xml_text;
using cv::http::kDecodeChunkUnits;

namespace {

// Offsets in the tests are derived from this, so they keep straddling the chunk ends if the chunk
// size changes.
constexpr std::size_t K = kDecodeChunkUnits;

void reference_replace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this on reset, close and clone, whose reasons sort after UCNV_IRREGULAR; there
  // are no bytes to replace then, and nothing must be written.
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  // The error has to be cleared before this call, since ICU functions do nothing when handed a
  // failure status, and a status left set would stop the conversion. One U+FFFD is written for
  // each call, so ICU's own division of a bad run into sequences decides how many appear. If the
  // output is full, the write reports an overflow, which the loop in reference() handles.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// The straightforward decoding the chunked one must match byte for byte: the whole body into one
// UTF-16 buffer, then all of it to UTF-8.
std::string reference(const char* icu_name, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu_name, &status);
  if (U_FAILURE(status) || conv == nullptr) return {};
  ucnv_setToUCallBack(conv, reference_replace, nullptr, nullptr, nullptr, &status);
  // A first guess of two units a byte with some spare; the loop below doubles it when it proves
  // too small.
  std::u16string out(bytes.size() * 2 + 16, u'\0');
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  size_t used = 0;
  // Each round goes on where the last stopped: src keeps its place in the input and used keeps the
  // place in the output. The output pointers are worked out afresh because resizing may move the
  // buffer, and the status is reset because ICU would return at once on the old overflow.
  for (;;) {
    status = U_ZERO_ERROR;
    UChar* dst = reinterpret_cast<UChar*>(out.data()) + used;
    UChar* dst_end = reinterpret_cast<UChar*>(out.data()) + out.size();
    // The flush argument is true because the whole input is present, so a sequence cut short by
    // the end goes to the callback instead of being held for more bytes.
    ucnv_toUnicode(conv, &dst, dst_end, &src, src_end, nullptr, true, &status);
    used = static_cast<size_t>(dst - reinterpret_cast<UChar*>(out.data()));
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    out.resize(out.size() * 2);
  }
  ucnv_close(conv);
  std::string utf8;
  // This constructor only aliases the buffer, without a copy, so out must outlive the temporary;
  // false says that the text is not NUL-terminated.
  icu::UnicodeString(false, reinterpret_cast<const UChar*>(out.data()), static_cast<int32_t>(used)).toUTF8String(utf8);
  return utf8;
}

// Where two long texts part, instead of printing megabytes of both.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // When one text is a prefix of the other, i stops at the shorter length and that side's hex is
  // blank.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto hex = [](const std::string& s, std::size_t at) {
    std::string h;
    for (std::size_t k = at; k < s.size() && k < at + 8; ++k) {
      char b[4];
      // The cast keeps a byte such as C3 from being sign-extended and printed as FFFFFFC3; two
      // digits, a space and the NUL fill the four bytes of b.
      std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(s[k]));
      h += b;
    }
    return h;
  };
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                       << i << ": got " << hex(got, i) << "want " << hex(want, i);
}

// A body, the header it came with, and what the reference is given: the converter the body's
// mark, charset or declaration names, and the mark's length.
struct Case {
  std::string name;
  std::string body;
  std::optional<std::string> content_type;
  const char* converter = "UTF-8";
  // Bytes cut from the front before the ICU side sees the body, so a case passes only if the code
  // under test drops the mark from its output.
  std::size_t mark = 0;
  // Picks decode_xml_text, which also heeds the encoding named in the XML declaration; decode_text
  // does not.
  bool xml = false;
};

void expect_reference(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = c.xml ? decode_xml_text(c.body, c.content_type) : decode_text(c.body, c.content_type);
    EXPECT_TRUE(same_text(got, reference(c.converter, std::string_view(c.body).substr(c.mark)))) << c.name;
  }
}

// How each charset reaches the converter: a byte-order mark, a header, or the default.
struct Charset {
  const char* name;
  std::string mark;
  std::optional<std::string> content_type;
  const char* converter;
  bool astral;  // has characters outside the first plane
};

// One entry for each route to a converter. The utf-16be entry carries a gbk header on purpose, so
// every test using it also checks that the mark outranks the header; the iso-8859-1 label is
// expected to decode as windows-1252.
const std::vector<Charset>& charsets() {
  static const std::vector<Charset> all = {
      {"utf-8 by default", "", std::nullopt, "UTF-8", true},
      {"utf-8 by its mark", "\xEF\xBB\xBF", std::nullopt, "UTF-8", true},
      {"utf-8 by label", "", "text/xml; charset=utf-8", "utf-8", true},
      {"utf-16le", "\xFF\xFE", std::nullopt, "UTF-16LE", true},
      {"utf-16be", "\xFE\xFF", "text/xml; charset=gbk", "UTF-16BE", true},
      {"gbk", "", "text/xml; charset=GBK", "gbk", false},
      {"gb18030", "", "text/xml; charset=gb18030", "gb18030", true},
      {"shift_jis", "", "text/xml; charset=Shift_JIS", "shift_jis", false},
      {"latin1 as windows-1252", "", "text/html; charset=iso-8859-1", "windows-1252", false},
  };
  return all;
}

std::string encode(const char* converter, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(converter, &status);
  // Four bytes a unit is enough even for gb18030, where a single-unit character can take four.
  std::string out(static_cast<std::size_t>(text.length()) * 4 + 16, '\0');
  // Characters the charset lacks are replaced by ICU's default substitution, not reported as
  // errors. That does no harm here, since decoded output is compared with a decoding of these same
  // bytes, not with the original text.
  int32_t n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()), text.getBuffer(), text.length(), &status);
  ucnv_close(conv);
  EXPECT_TRUE(U_SUCCESS(status)) << converter << ": " << u_errorName(status);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string utf8_of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Text of the scripts feeds carry, with characters outside the first plane and the odd
// noncharacter, byte-order mark and NUL among them.
icu::UnicodeString random_text(std::mt19937& rng, std::size_t units) {
  // Ranges are inclusive and leave out the surrogates, so the text is always well formed. ASCII is
  // listed three times to be drawn three times in nineteen.
  static const std::pair<UChar32, UChar32> kRanges[] = {
      {0x20, 0x7E},       {0x20, 0x7E},     {0x20, 0x7E},   {0xA0, 0xFF},     {0x100, 0x17F},
      {0x391, 0x3C9},     {0x410, 0x44F},   {0x2010, 0x2027}, {0x3041, 0x3096}, {0x30A1, 0x30FA},
      {0xFF61, 0xFF9F},   {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x1F300, 0x1F64F}, {0x20000, 0x2A6DF},
      {0x10FFFE, 0x10FFFF}, {0xFEFF, 0xFEFF}, {0xFFFD, 0xFFFF}, {0, 0}};
  icu::UnicodeString text;
  // Length is in UTF-16 units, so a final character outside the first plane can overshoot the
  // request by one.
  while (static_cast<std::size_t>(text.length()) < units) {
    const auto& [lo, hi] = kRanges[rng() % std::size(kRanges)];
    text.append(static_cast<UChar32>(lo + static_cast<UChar32>(rng() % static_cast<unsigned>(hi - lo + 1))));
  }
  return text;
}

// Stray, dropped and repeated bytes, about one in two hundred.
std::string with_noise(std::mt19937& rng, const std::string& clean) {
  std::string out;
  out.reserve(clean.size() + clean.size() / 64);
  for (char c : clean) {
    // Three of the 600 outcomes alter a byte: replaced by a random one, dropped, or doubled. A
    // dropped or doubled byte matters most in UTF-16, where it shifts the pairing of all bytes
    // after it.
    switch (rng() % 600) {
      case 0: out += static_cast<char>(rng()); break;
      case 1: break;
      case 2: out += c; out += c; break;
      default: out += c;
    }
  }
  return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// These are used as C strings, so an entry must not contain a zero byte. Literals such as "\xE2"
// "a" are split because a hex escape swallows every hex digit after it, and the letter a is one.
const char* const kBadUtf8[] = {
    "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xF0\x9F",                           // cut short
    "\xE2" "a", "\xF0\x9F" "a\x98",                                          // cut by another byte
    "\xC0\x80", "\xC1\xBF", "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF",  // overlong
    "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0\xBD\xED\xB8\x80",              // surrogates, one and a pair
    "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFE", "\xFF",  // past U+10FFFF
    "\x80", "\xBF", "\x80\x80\x80", "\xC3\xA9\xA9",                          // lone continuations
};

}  // namespace

TEST(Charset, ValidUtf8ComesOutAsItWent) {
  // The sequence case takes the lowest and highest character of each length and both edges of the
  // surrogate gap. The ASCII case gives its length, 34, because its text holds a NUL that would
  // end it early.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"ascii", std::string("plain text, a tab\tand a NUL \0 byte", 34), std::nullopt},
      {"every length of sequence", "a\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                                   "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       std::nullopt},
      {"noncharacters", "\xEF\xB7\x90\xEF\xBF\xBE\xF4\x8F\xBF\xBE", std::nullopt},
      {"a second mark is text", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", std::nullopt, "UTF-8", 3},
      {"declared utf-8", "<?xml version=\"1.0\" encoding=\"UTF8\"?><t>caf\xC3\xA9</t>", std::nullopt, "utf8", 0, true},
  };
  expect_reference(cases);
  // Matching ICU is not enough here: valid input must come out as the very same bytes, less the
  // mark.
  for (const auto& c : cases) EXPECT_EQ(c.xml ? decode_xml_text(c.body, c.content_type) : decode_text(c.body, c.content_type),
                                        c.body.substr(c.mark)) << c.name;
}

TEST(Charset, InvalidUtf8AnywhereMatchesTheConverter) {
  std::vector<Case> cases;
  // The offsets run from 0 to 9 so that a sequence starts in, straddles or follows the first eight
  // bytes: \xE2\x82 at 7 has one byte on each side. The empty tail ends the body on the bad bytes,
  // while the other begins with a valid two-byte character that must not be swallowed with them.
  for (const char* bad : kBadUtf8) {
    // Every offset within the eight bytes checked at once, followed by text or at the very end.
    for (std::size_t at = 0; at < 10; ++at)
      for (const char* tail : {"", "\xC3\xA9z"})
        cases.push_back({std::string("'") + bad + "' at " + std::to_string(at), std::string(at, 'a') + bad + tail,
                         std::nullopt});
    cases.push_back({std::string("'") + bad + "' after a mark", std::string("\xEF\xBB\xBF") + bad, std::nullopt,
                     "UTF-8", 3});
    cases.push_back({std::string("'") + bad + "' labelled", std::string("x") + bad, "text/plain; charset=UTF-8",
                     "utf-8"});
  }
  // Every byte that never starts a sequence, alone among text.
  for (int b = 0x80; b <= 0xFF; ++b)
    if (b < 0xC2 || b > 0xF4)
      for (std::size_t at : {0, 7, 8})
        cases.push_back({"byte " + std::to_string(b) + " at " + std::to_string(at),
                         std::string(at, 'a') + static_cast<char>(b) + "\xC3\xA9", std::nullopt});
  // A long well-formed start, then a sequence cut short by the end.
  std::mt19937 rng(11);
  // The body is valid for at least three chunks' worth of units and goes wrong only in its last
  // two bytes, so what was decoded before must be kept and the cut sequence still replaced.
  cases.push_back({"long start then cut", utf8_of(random_text(rng, 3 * K)) + "\xE2\x82", std::nullopt});
  expect_reference(cases);
}

TEST(Charset, BadBytesAndSurrogatesAtEveryChunkEnd) {
  // The leading \xFF decodes to one U+FFFD and is followed by at - 1 letters, which puts the bad
  // bytes exactly at unit number at. Running from three before a chunk end to two after it makes
  // the sequences end before, cross and start past the boundary.
  std::vector<Case> cases;
  // A leading stray byte sends the whole body through the converter, one unit for each byte.
  for (std::size_t boundary : {K, 2 * K})
    for (const char* bad : {"\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\x80", "\xED\xA0\x80", "\xF5", "\x80", "\xE2" "a"})
      for (std::size_t at = boundary - 3; at <= boundary + 2; ++at)
        cases.push_back({std::string("'") + bad + "' at unit " + std::to_string(at),
                         "\xFF" + std::string(at - 1, 'a') + bad + "b\xC3\xA9", std::nullopt});
  // Unpaired halves of a surrogate pair, and a pair, in UTF-16 at the chunk's end.
  const std::pair<const char*, std::u16string> kHalves[] = {
      {"lone lead", u"\xD83D" "b"}, {"lone trail", u"\xDE00" "b"}, {"trail then lead", u"\xDE00\xD83D" "b"},
      {"pair", u"\xD83D\xDE00" "b"}, {"lead at the end", u"\xD83D"}};
  // With at equal to K - 1 the pair's lead is the last unit of the first chunk and its trail the
  // first of the second; they must still join into one character, while a lone half becomes a
  // replacement.
  for (const auto& [name, units] : kHalves)
    for (std::size_t at = K - 3; at <= K + 1; ++at) {
      std::u16string text = std::u16string(at, u'a') + units;
      std::string le = "\xFF\xFE", be = "\xFE\xFF";
      for (char16_t u : text) {
        // Bytes are laid out by hand because a converter would not write unpaired halves as they
        // are. U+D83D becomes 3D D8 in little-endian order and D8 3D in big-endian order.
        le += static_cast<char>(u & 0xFF), le += static_cast<char>(u >> 8);
        be += static_cast<char>(u >> 8), be += static_cast<char>(u & 0xFF);
      }
      cases.push_back({std::string(name) + " le at " + std::to_string(at), le, std::nullopt, "UTF-16LE", 2});
      cases.push_back({std::string(name) + " be at " + std::to_string(at), be, std::nullopt, "UTF-16BE", 2});
    }
  expect_reference(cases);
}

TEST(Charset, SupplementaryCharactersAcrossEveryChunkEnd) {
  // Bodies of four-byte characters only, after zero or one unit of something else, so that the
  // chunk ends fall between the halves of a pair and between pairs in turn.
  std::vector<Case> cases;
  icu::UnicodeString chars;
  // Each character takes two units, so the text is 4 * K units long and crosses several chunk
  // ends. Alternating between two blocks makes neighbours differ, so a lost or repeated character
  // shows.
  for (std::size_t i = 0; i < 2 * K; ++i) chars.append(static_cast<UChar32>(i % 2 ? 0x1F600 + i % 64 : 0x20000 + i % 4096));
  for (const char* lead : {"", "a"}) {
    icu::UnicodeString text = icu::UnicodeString(lead) + chars;
    for (const auto& cs : charsets()) {
      // The other charsets cannot encode these characters; encode() would fill the body with
      // substitutes and no pair would be tested.
      if (!cs.astral) continue;
      std::string body = cs.mark + encode(cs.converter, text);
      std::string name = std::string(cs.name) + (*lead ? " after one unit" : "");
      cases.push_back({name, body, cs.content_type, cs.converter, cs.mark.size()});
      // The comparison is case-sensitive and the mark must be empty, which leaves only the entry
      // that is UTF-8 by default. The stray byte adds one unit of its own, so it also moves the
      // pairs by one against the chunk ends.
      if (cs.mark.empty() && cs.converter == std::string("UTF-8"))  // so the converter reads it all
        cases.push_back({name + " after a stray byte", "\xFF" + body, cs.content_type, cs.converter});
    }
  }
  expect_reference(cases);
}

TEST(Charset, MarksLabelsAndDeclarations) {
  // Together these fix the order of precedence: a mark beats the header, the header beats the XML
  // declaration, and an unknown label falls back to UTF-8. Where a case names no converter, the
  // default UTF-8 is the expected reading, as in the last one, whose gbk declaration decode_text
  // must ignore.
  const std::vector<Case> cases = {
      {"utf-8 mark alone", "\xEF\xBB\xBF", std::nullopt, "UTF-8", 3},
      {"utf-8 mark wins over the header", "\xEF\xBB\xBF" "caf\xC3\xA9\xFF", "text/xml; charset=gbk", "UTF-8", 3},
      {"utf-16le mark alone", "\xFF\xFE", std::nullopt, "UTF-16LE", 2},
      {"utf-16le odd length", std::string("\xFF\xFE" "h\0i", 5), std::nullopt, "UTF-16LE", 2},
      {"utf-16le one byte", "\xFF\xFE" "h", std::nullopt, "UTF-16LE", 2},
      {"utf-16le lone lead at the end", "\xFF\xFE\x3D\xD8", std::nullopt, "UTF-16LE", 2},
      {"utf-16le lone trail", std::string("\xFF\xFE\x00\xDE" "a\0", 6), std::nullopt, "UTF-16LE", 2},
      {"utf-16le pair then half a unit", "\xFF\xFE\x3D\xD8\x00\xDE\x41", std::nullopt, "UTF-16LE", 2},
      {"utf-16be odd length", std::string("\xFE\xFF\0h\0", 5), "text/plain; charset=utf-8", "UTF-16BE", 2},
      {"utf-16be lone lead then text", std::string("\xFE\xFF\xD8\x3D\0a", 6), std::nullopt, "UTF-16BE", 2},
      {"utf-16be lone trail at the end", "\xFE\xFF\xDE\x00", std::nullopt, "UTF-16BE", 2},
      {"gbk", "\xC4\xE3\xBA\xC3 ok", "application/xml; Charset=\"GBK\"", "gbk"},
      {"gbk cut short", "ok\xC4", "text/plain; charset=gbk", "gbk"},
      {"gbk bad second byte and lone bytes", "\xC4\x20\x80\xFF\xC4\xE3", "text/plain; charset=gbk", "gbk"},
      {"shift_jis", "\x82\xA0\xB1\x83\x41", "text/xml;charset=shift_jis", "shift_jis"},
      {"shift_jis bad trail and cut", "\x82\x20\xA0\x82", "text/xml;charset=shift_jis", "shift_jis"},
      {"latin1 as windows-1252", "\x93q\x94 caf\xE9 \x80\x81\x8D\x8F\x90\x9D\xFF", "text/html; charset=ISO-8859-1",
       "windows-1252"},
      {"us-ascii as windows-1252", "\x96\xE9", "text/plain; charset=us-ascii", "windows-1252"},
      {"cp1252", "\x85\x99", "text/plain; charset=\"cp1252\"", "windows-1252"},
      {"unknown label reads utf-8", "caf\xC3\xA9\xFF", "text/xml; charset=klingon"},
      {"declared shift_jis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><t>\x82\xA0</t>", std::nullopt, "shift_jis",
       0, true},
      {"declared latin1", "<?xml version='1.0' encoding='ISO-8859-1'?><t>\x93\xE9</t>", std::nullopt, "windows-1252", 0,
       true},
      {"header over declaration", "<?xml version=\"1.0\" encoding=\"gbk\"?>\xC4\xE3", "text/xml; charset=shift_jis",
       "shift_jis", 0, true},
      {"declaration unread by decode_text", "<?xml version=\"1.0\" encoding=\"gbk\"?>\xC4\xE3", std::nullopt},
  };
  expect_reference(cases);
}

TEST(Charset, LargeRandomBodiesInEveryCharset) {
  // The fixed seed, and drawing by plain modulo, give the same bodies on every run. All charsets
  // share one generator, so adding, removing or reordering an entry changes the bodies of those
  // after it.
  std::mt19937 rng(20260215);
  std::vector<Case> cases;
  for (const auto& cs : charsets()) {
    const std::string name = cs.name;
    cases.push_back({name + " random bytes", cs.mark + random_bytes(rng, 1u << 20), cs.content_type, cs.converter,
                     cs.mark.size()});
    // Asks for 17 units beyond three chunks, so that a short remainder after the last full chunk
    // is decoded too.
    const std::string clean = encode(cs.converter, random_text(rng, 3 * K + 17));
    cases.push_back({name + " clean text", cs.mark + clean, cs.content_type, cs.converter, cs.mark.size()});
    // Noise is applied after encoding and before the mark is put in front, so detection still sees
    // a whole mark. For UTF-16 this text is about a million bytes, which at one in two hundred
    // gives some 5,200 damaged places.
    const std::string text = encode(cs.converter, random_text(rng, 1u << 19));
    cases.push_back({name + " text with noise", cs.mark + with_noise(rng, text), cs.content_type, cs.converter,
                     cs.mark.size()});
  }
  expect_reference(cases);
}
