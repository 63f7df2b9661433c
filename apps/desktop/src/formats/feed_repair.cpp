#include "formats/feed_repair.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "formats/ascii_text.hpp"
#include "formats/html_entities.hpp"
#include "formats/xml_markup.hpp"

namespace cv::feed_repair {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_name_start(char c) { return ascii::is_alpha(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '-' || c == '.'; }

// The end of the name that starts at `from`. A character XML allows nowhere ends it, as it ends
// a name for the parser: the mending drops the character, not the name's end.
std::size_t name_end(std::string_view s, std::size_t from) {
  while (from < s.size() && is_name_char(s[from]) && !xml_markup::disallowed_at(s, from)) ++from;
  return from;
}

bool is_xml_char(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool is_xml_entity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// An RSS item or an Atom entry, whatever prefix it is written with.
bool is_record(std::string_view name) {
  std::size_t colon = name.rfind(':');
  std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  return local == "item" || local == "entry";
}

// Appends `s` to `to`, less the characters XML allows nowhere.
void append_allowed(std::string& to, std::string_view s) {
  for (std::size_t k = 0; k < s.size();) {
    if (std::size_t n = xml_markup::disallowed_at(s, k)) k += n;
    else to += s[k++];
  }
}

// Deeper than this libxml2 refuses the document whatever is mended, so the nesting is not followed.
constexpr std::size_t kMaxTracked = 256;

struct Repairer {
  std::string_view in;
  std::size_t i = 0;
  std::string out;
  std::set<std::string, std::less<>> declared;  // entities of the document's own DTD
  struct Open {
    std::string_view name;
    std::size_t at;  // where its start tag begins in `out`
  };
  std::vector<Open> open;
  bool nesting_known = true;

  bool at(std::string_view s) const { return in.substr(i, s.size()) == s; }

  // Copies up to `end`, less the characters XML allows nowhere.
  void copy_to(std::size_t end) {
    append_allowed(out, in.substr(i, end - i));
    i = end;
  }

  // The text ends inside markup it never closes (a tag, a comment, a processing instruction or a
  // CDATA section), whose copy begins at `at` in the output. Whatever follows its opening would
  // be more of it, so the document is read as if it ended just before, where the end tags it
  // lacks are added.
  void cut_at(std::size_t at) {
    out.resize(at);
    i = in.size();
  }

  // True when the rest of the text, from i, is only the beginning of an opener ("<", "<!-",
  // "<![CDA", "<!DOC"): what it would have opened the text does not hold.
  bool opener_cut() const {
    const std::string_view rest = in.substr(i);
    for (std::string_view opener : {"<!--", "<![CDATA[", "<!DOCTYPE"})
      if (rest.size() < opener.size() && opener.substr(0, rest.size()) == rest) return true;
    return false;
  }

  // The document type declaration is copied whole; the names of its entities stay references.
  void doctype() {
    const std::size_t end = std::min(xml_markup::doctype_end(in, i), in.size());
    const std::string_view dtd = in.substr(i, end - i);
    for (std::size_t p = dtd.find("<!ENTITY"); p != std::string_view::npos; p = dtd.find("<!ENTITY", p + 1)) {
      std::size_t q = p + 8;
      while (q < dtd.size() && ascii::is_xml_space(dtd[q])) ++q;
      declared.emplace(dtd.substr(q, name_end(dtd, q) - q));
    }
    append_allowed(out, dtd);
    i = end;
  }

  // Text that stands for itself where a reference was: escaped as markup needs it.
  void literal(std::string_view text) {
    for (char c : text) {
      if (c == '<') out += "&lt;";
      else if (c == '&') out += "&amp;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
  }

  // A character reference "&#...;" at i, when it is one. A reference to a character XML does not
  // allow is dropped, like the character itself would be.
  bool char_reference() {
    std::size_t p = i + 2;
    bool hex = p < in.size() && (in[p] == 'x' || in[p] == 'X');
    std::size_t d = hex ? p + 1 : p, e = d;
    char32_t cp = 0;
    while (e < in.size() && (hex ? is_hex_digit(in[e]) : is_digit(in[e]))) {
      char c = in[e++];
      int v = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
    }
    if (e == d || e >= in.size() || in[e] != ';') return false;
    if (is_xml_char(cp)) {
      out += hex ? "&#x" : "&#";
      out.append(in.substr(d, e + 1 - d));
    }
    i = e + 1;
    return true;
  }

  // A named reference "&name;" at i, when it is one: XML's own and the DTD's stay, HTML's become
  // their characters, and an unknown name stays as the literal text.
  bool named_reference() {
    std::size_t p = i + 1, e = name_end(in, p);
    if (e == p || !is_name_start(in[p])) return false;
    if (e >= in.size() || in[e] != ';') return false;
    std::string_view name = in.substr(p, e - p);
    if (is_xml_entity(name) || declared.count(name)) out.append(in.substr(i, e + 1 - i));
    else if (auto text = html_entities::lookup(name)) literal(*text);
    else literal(in.substr(i, e + 1 - i));
    i = e + 1;
    return true;
  }

  void reference() {
    if (i + 1 < in.size() && in[i + 1] == '#' ? char_reference() : named_reference()) return;
    out += "&amp;";  // a bare '&' stands for itself
    ++i;
  }

  // A start or end tag, copied with its attributes, whose references are mended too.
  void tag() {
    const std::size_t at = out.size();
    bool end = in[i + 1] == '/';
    std::size_t n = i + (end ? 2 : 1), e = name_end(in, n);
    std::string_view name = in.substr(n, e - n);
    char quote = 0;
    bool closed = false;
    while (i < in.size()) {
      if (std::size_t skip = xml_markup::disallowed_at(in, i)) {
        i += skip;
        continue;
      }
      char c = in[i];
      if (quote && c == '&') {
        reference();
        continue;
      }
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        closed = true;
      }
      out += c;
      ++i;
      if (closed) break;
    }
    if (!closed) return cut_at(at);
    bool empty = out.size() >= 2 && out[out.size() - 2] == '/';
    if (end) {
      if (!open.empty() && open.back().name == name) open.pop_back();
      else nesting_known = false;
    } else if (!empty && nesting_known) {
      if (open.size() < kMaxTracked) open.push_back({name, at});
      else nesting_known = false;
    }
  }

  std::string run() {
    if (in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
    while (i < in.size() && ascii::is_xml_space(in[i])) ++i;
    out.reserve(in.size() + 64);
    while (i < in.size()) {
      char c = in[i];
      if (c == '<') {
        char next = i + 1 < in.size() ? in[i + 1] : '\0';
        if (std::size_t e = xml_markup::unparsed_end(in, i); e == std::string_view::npos) cut_at(out.size());
        else if (e != i) copy_to(e);
        else if (at("<!DOCTYPE")) doctype();
        else if (next == '/' || is_name_start(next)) tag();
        else if (opener_cut()) cut_at(out.size());
        else out += in[i++];
      } else if (c == '&') {
        reference();
      } else if (std::size_t skip = xml_markup::disallowed_at(in, i)) {
        i += skip;
      } else {
        out += c;
        ++i;
      }
    }
    // The end tags a document cut short lacks, when what it opened is plainly nested. An item or
    // entry the cut fell inside is dropped: closed, it would pass for the whole one, and once
    // stored the whole one would never replace it.
    if (nesting_known) {
      auto cut = std::find_if(open.begin(), open.end(), [](const Open& o) { return is_record(o.name); });
      if (cut != open.end()) {
        out.resize(cut->at);
        open.erase(cut, open.end());
      }
      for (auto it = open.rbegin(); it != open.rend(); ++it) out.append("</").append(it->name).append(">");
    }
    return out;
  }
};

}  // namespace

std::string repair(std::string_view text) {
  Repairer r;
  r.in = text;
  return r.run();
}

}  // namespace cv::feed_repair
