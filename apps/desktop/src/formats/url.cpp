/*
 * Parses URL text into its parts and writes them back in one normal form, using a state machine in
 * the manner of the URL Standard. Url::parse hands the text to Parser::run, which cleans it, walks
 * over its bytes, fills the fields of a Url and finally calls serialise to build href_. Hosts go
 * through parse_host, which chooses between IPv6, opaque text, IPv4 and a domain name. When a base
 * is given, the states for relative references copy from it whatever the text leaves out; resolve
 * parses the base first and then the reference against it.
 */
#include "formats/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>

#include "formats/utf8.hpp"

namespace cv::url {

namespace {

// Lies outside the byte values 0 to 255, so a zero byte in the input is not taken for the end.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meaningful only after is_hex has accepted the character. Setting bit 0x20 folds upper case into
// lower: 'B' becomes 'b', which gives 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Expects a lowercase name, which the Scheme state produces. For these schemes the parser also
// reads a backslash as a slash and always writes a path.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// --- percent-encode sets (on bytes; every non-ASCII byte is encoded) ---
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on one another: Query is part of Path, and Path is part of Userinfo. Fragment
// stands apart, as it has the backtick but not '#'. '%' is in none of them, so escapes already
// present in the input are kept and not encoded twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::Query) return query;
  if (set == Set::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == Set::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// Appends to `out` and treats each byte by itself, so the parser may pass a multi-byte character
// one byte at a time: the bytes C3 A9 become "%C3%A9" either way.
void encode_into(std::string& out, std::string_view s, Set set) {
  static const char* const kHex = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is. The decoded bytes need not be
    // valid UTF-8, which is why parse_host sanitizes the result.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// --- hosts ---

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// Since '%' is included, an escape still standing after the one round of decoding makes the host
// fail.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// An IPv4 number: decimal, 0x hex or 0-prefixed octal. Values past 2^32 saturate (they fail
// the range checks anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" is accepted and reads as 0, because the loop below then has no digits to visit. A
  // single "0" is too short for either prefix and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // The cap times 16 is still far below 2^64, so no run of digits, however long, can wrap round
    // to a small number.
    if (v > (1ull << 40)) v = 1ull << 40;
  }
  return v;
}

// Returns at least one part even for empty text, so callers may use back(). Empty parts are kept:
// "a." gives "a" and "". The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last number fills all the bytes that the earlier ones leave: alone it may go up to 2^32 -
  // 1, after one other number up to 2^24 - 1, and as the fourth up to 255.
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  std::uint64_t v = nums.back();
  // "127.1" gives 127 << 24 plus 1, which is written as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Takes the text between the brackets, fills eight 16-bit pieces, and writes them back in the
// shortest form with the brackets restored.
std::optional<std::string> ipv6_host(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // `compress` holds the index of the first piece after the "::", and -1 while none has been
    // seen. Stepping `piece` leaves one zero piece behind for the gap.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of a dotted IPv4 tail, so the
      // position goes back to read them again.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail takes two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          // -1 means that no digit has been read yet. A number that starts with 0 may have no
          // further digit, so "01" is refused.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 0xC0A8. That is why `piece`
        // moves on only after the second and the fourth.
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // Refuses a single colon at the end. "1::" passes, because a second colon still follows here
      // and the next round reads it as the gap.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after the gap to the end, leaving zeros between. For "1::2", compress
    // is 2 and piece is 3, so one swap exchanges a[2] and a[7] and gives 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // best_len starts at 1, so a lone zero piece does not count, and the strict comparison keeps
    // the earlier of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static const char* const kHex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // After a non-zero piece one colon has already been written, so a second completes the "::".
      // At the start there is none yet and both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = a[static_cast<std::size_t>(i)];
    std::string h;
    // Runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
      punycode = true;
  std::string out;
  // Plain ASCII names only need lowering. A name with an "xn--" label goes to libidn2 even if it
  // is all ASCII.
  if (ascii && !punycode) {
    out = domain;
    for (char& c : out) c = lower(c);
  } else {
    char* res = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &res, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
      // libidn2 applies IDNA2008's stricter label rules; retry with the compatibility mapping
      // alone for names those rules refuse but browsers accept.
      rc = idn2_to_ascii_8z(domain.c_str(), &res, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    }
    if (rc != IDN2_OK || !res) return std::nullopt;
    out = res;
    // libidn2 allocated the result, so it is copied into `out` first and then released with the
    // library's own function.
    idn2_free(res);
    for (char& c : out) c = lower(c);
  }
  if (out.empty()) return std::nullopt;
  // Checked on the converted name, because the mapping can turn a non-ASCII character into a
  // forbidden ASCII one.
  for (char c : out)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    return ipv6_host(in.substr(1, in.size() - 2));
  }
  // Hosts of schemes that are not special stay as text: no decoding, lowering or IPv4 reading,
  // only encoding of control and non-ASCII bytes. An empty host is allowed on this path.
  if (opaque) {
    for (char c : in)
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    std::string out;
    encode_into(out, in, Set::C0);
    return out;
  }
  std::string domain = utf8::sanitize(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

// Accepts "C|" as well as "C:"; the Path state rewrites the first form to the second.
bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The letter must be a whole segment: "C:/x" and "C:" count, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Escaped dots count as dots, so "%2e" cannot keep a dot segment in the path. The Path state
// leaves both '%' and '.' as written, so the escapes arrive here unchanged.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l(s);
  for (char& c : l) c = lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

// Each segment brings its own leading slash: "a" and "" give "/a/", and an empty list gives no
// path at all.
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& seg : path_) out += "/" + seg;
  return out;
}

std::string Url::without_fragment() const {
  // Relies on serialise writing the fragment last; the extra 1 is its '#', which is present even
  // when the fragment is empty.
  std::size_t hash = fragment_ ? href_.size() - fragment_->size() - 1 : href_.size();
  return href_.substr(0, hash);
}

// href_ is a copy made from the fields, so this has to run after the last change to them. An
// optional part that is set but empty still writes its mark, so a lone "?" or "#" survives.
void Url::serialise() {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path of "" and "x" would be written as "//x" and read back as the host x.
    // The "/." in front prevents this, and the parser drops it again as a dot segment.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

class Parser {
 public:
  static std::optional<Url> run(std::string_view raw, const Url* base);
};

std::optional<Url> Parser::run(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  std::string clean = utf8::sanitize(raw);
  std::size_t b = 0, e = clean.size();
  while (b < e && static_cast<unsigned char>(clean[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(clean[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (clean[i] != '\t' && clean[i] != '\n' && clean[i] != '\r') in += clean[i];

  enum State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
    File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
  };
  Url url;
  State state = SchemeStart;
  std::string buffer;
  // at_sign: an '@' has been seen in the authority. brackets: the position is inside [ ], where a
  // colon belongs to an IPv6 address. password_token: the colon between user name and password has
  // been passed.
  bool at_sign = false, brackets = false, password_token = false;
  unsigned port_value = 0;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  auto ch = [&](std::ptrdiff_t i) -> int { return i < n && i >= 0 ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof; };
  // The start is limited to the end of the text, since substr throws when it begins beyond it.
  auto rest = [&](std::ptrdiff_t i) { return std::string_view(in).substr(static_cast<std::size_t>(std::min(i, n))); };
  auto special = [&] { return special_scheme(url.scheme_); };
  auto shorten = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 1 && normalized_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  };

  // Runs one step past the last byte, so the state reached there sees kEof and can store what it
  // has buffered. A state that does --p hands the same position to the next state, because the
  // loop steps forward again.
  for (std::ptrdiff_t p = 0; p <= n; ++p) {
    const int c = ch(p);
    switch (state) {
      case SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = Scheme;
        } else {
          state = NoScheme;
          --p;
        }
        break;
      case Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = buffer;
          buffer.clear();
          if (url.scheme_ == "file") {
            state = File;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            // With a base of the same scheme, "http:x" is a relative reference; without one, x is
            // the host.
            state = SpecialRelativeOrAuthority;
          } else if (special()) {
            state = SpecialAuthoritySlashes;
          } else if (ch(p + 1) == '/') {
            state = PathOrAuthority;
            // Steps over the first slash. PathOrAuthority then looks at the next byte to tell
            // "//host" from a path that starts at the root.
            ++p;
          } else {
            url.opaque_path_ = "";
            state = OpaquePath;
          }
        } else {
          buffer.clear();
          state = NoScheme;
          // What was read is not a scheme after all, so reading starts again: the loop raises -1
          // to 0, the first byte.
          p = -1;
        }
        break;
      case NoScheme:
        // A relative reference needs a base, and a base with an opaque path has no segments to
        // resolve against, so it accepts only a fragment.
        if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = Fragment;
        } else if (base->scheme_ != "file") {
          state = Relative;
          --p;
        } else {
          state = File;
          --p;
        }
        break;
      case SpecialRelativeOrAuthority:
        if (c == '/' && ch(p + 1) == '/') {
          state = SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = Relative;
          --p;
        }
        break;
      case PathOrAuthority:
        if (c == '/') {
          state = Authority;
        } else {
          state = Path;
          --p;
        }
        break;
      case Relative:
        // `base` is not null in this state, because both ways into it have tested it. The scheme
        // is copied first because special() reads it.
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = RelativeSlash;
        } else {
          // Everything up to the query is taken over and then cut back as the reference requires.
          // An empty reference keeps all of it, "?x" replaces the query, and "b" against "/a/c?q"
          // drops the query and "c" to give "/a/b".
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten();
            state = Path;
            --p;
          }
        }
        break;
      case RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = Authority;
        } else {
          // One slash keeps the base's authority but not its path, which starts again from the
          // root.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = Path;
          --p;
        }
        break;
      case SpecialAuthoritySlashes:
        state = SpecialAuthorityIgnoreSlashes;
        if (c == '/' && ch(p + 1) == '/') ++p;
        else --p;
        break;
      case SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = Authority;
          --p;
        }
        break;
      case Authority:
        if (c == '@') {
          // An earlier '@' turned out to be part of the credentials, so it goes back in encoded
          // form: "a@b@h" gives the user name "a%40b" and the host h.
          if (at_sign) buffer = "%40" + buffer;
          at_sign = true;
          for (char bc : buffer) {
            // Only the first colon separates name and password; later ones are encoded as part of
            // the password.
            if (bc == ':' && !password_token) {
              password_token = true;
              continue;
            }
            encode_into(password_token ? url.password_ : url.username_, std::string_view(&bc, 1), Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign && buffer.empty()) return std::nullopt;
          // The buffer holds the bytes since the last '@', or since the start of the authority.
          // Going back by its size plus one lets the loop step onto the first of them, and the
          // Host state reads them again as host and port.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case Host:
        if (c == ':' && !brackets) {
          if (buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !special());
          if (!h) return std::nullopt;
          url.host_ = std::move(h);
          buffer.clear();
          state = Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          // A special URL needs a host, while other schemes may have an empty one.
          if (special() && buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !special());
          if (!h) return std::nullopt;
          url.host_ = std::move(h);
          buffer.clear();
          state = PathStart;
        } else {
          if (c == '[') brackets = true;
          if (c == ']') brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case Port:
        if (is_digit(c)) {
          port_value = port_value * 10 + static_cast<unsigned>(c - '0');
          // Checked after each digit, so the value cannot overflow however many digits follow.
          if (port_value > 65535) return std::nullopt;
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // A colon with no digits after it leaves the port unset.
          if (!buffer.empty()) {
            unsigned v = port_value;
            auto def = default_port(url.scheme_);
            if (def && *def == v) url.port_.reset();
            else url.port_ = static_cast<std::uint16_t>(v);
            buffer.clear();
          }
          state = PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case File:
        url.scheme_ = "file";
        url.host_ = "";
        if (c == '/' || c == '\\') {
          state = FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A reference that begins with a drive letter names its own root, so the base's path
            // is dropped completely.
            if (!starts_with_drive_letter(rest(p))) shorten();
            else url.path_.clear();
            state = Path;
            --p;
          }
        } else {
          state = Path;
          --p;
        }
        break;
      case FileSlash:
        if (c == '/' || c == '\\') {
          state = FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_drive_letter(rest(p)) && !base->path_.empty() &&
                normalized_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = Path;
          --p;
        }
        break;
      case FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (drive_letter(buffer)) {
            state = Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host_ = "";
            state = PathStart;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return std::nullopt;
            // "localhost" is the same as no host in a file URL, so both forms end up with the same
            // text.
            if (*h == "localhost") h = "";
            url.host_ = std::move(h);
            buffer.clear();
            state = PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case PathStart:
        if (special()) {
          state = Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = "";
          state = Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = Fragment;
        } else if (c != kEof) {
          state = Path;
          if (c != '/') --p;
        }
        break;
      case Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special() && c == '\\');
          if (double_dot(buffer)) {
            shorten();
            // With no slash after the dots, an empty segment keeps the closing slash: "/a/b/.."
            // becomes "/a/", not "/a".
            if (!slash) url.path_.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!single_dot(buffer)) {
            // Only the first segment can be a drive; here "C|" is stored as "C:", the form shorten
            // looks for.
            if (url.scheme_ == "file" && url.path_.empty() && drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = Fragment;
          }
        } else {
          char b1 = static_cast<char>(c);
          encode_into(buffer, std::string_view(&b1, 1), Set::Path);
        }
        break;
      case OpaquePath:
        if (c == '?') {
          url.query_ = "";
          state = Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = Fragment;
        } else if (c != kEof) {
          char b1 = static_cast<char>(c);
          encode_into(*url.opaque_path_, std::string_view(&b1, 1), Set::C0);
        }
        break;
      case Query:
        if (c == '#' || c == kEof) {
          // The query is gathered raw and encoded in one go at its end. A single quote is encoded
          // only for special schemes.
          encode_into(*url.query_, buffer, special() ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case Fragment:
        if (c != kEof) {
          char b1 = static_cast<char>(c);
          encode_into(*url.fragment_, std::string_view(&b1, 1), Set::Fragment);
        }
        break;
    }
  }
  url.serialise();
  return url;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

std::optional<std::string> resolve(std::string_view base, std::string_view ref) {
  auto b = Url::parse(base);
  // The base must parse even when the reference is a complete URL that would not need it.
  if (!b) return std::nullopt;
  auto r = Url::parse(ref, &*b);
  if (!r) return std::nullopt;
  return r->href();
}

}  // namespace cv::url
