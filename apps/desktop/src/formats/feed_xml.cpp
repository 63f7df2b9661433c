#include "formats/feed_xml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "formats/error.hpp"
#include "formats/feed_repair.hpp"
#include "formats/utf8.hpp"
#include "formats/xml_markup.hpp"

namespace cv::feed_xml {

namespace {

constexpr const char* kItunesNs = "http://www.itunes.com/dtds/podcast-1.0.dtd";
constexpr const char* kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kRss10Ns = "http://purl.org/rss/1.0/";
constexpr const char* kRss09Ns = "http://my.netscape.com/rdf/simple/0.9/";
constexpr const char* kXhtmlNs = "http://www.w3.org/1999/xhtml";

// A plain RSS element: no namespace, the RSS 1.0 / 0.9 namespace, or the namespace of the `rss`
// root itself (RSS 2.0 feeds that declare one as the default, "http://backend.userland.com/rss2"
// and the like).
bool plain_ns(const char* uri, const char* own) {
  return uri == nullptr || std::strcmp(uri, kRss10Ns) == 0 || std::strcmp(uri, kRss09Ns) == 0 ||
         (own && std::strcmp(uri, own) == 0);
}

// Feeds write the iTunes namespace in more than one case ("http://www.itunes.com/DTDs/...").
bool itunes_ns(const char* uri) { return uri && strcasecmp(uri, kItunesNs) == 0; }

[[noreturn]] void refuse(const std::string& why) { throw cv::Error("Failed to parse feed: " + why); }

// What the count before the parse leaves to do with a text.
enum class Markup {
  Parse,
  // A comment holding "--" that the parser would only reach by reading on past a character that
  // ended a CDATA section early. That character alone makes the parse fail; reading the comment
  // would cost what the refusal of such comments saves. The parse is skipped, its answer known.
  Fails,
};

// Refuses a text with a start tag of more than kMaxAttributes attributes, or a comment that holds
// "--" (below). libxml2 compares every attribute of a tag with each one before it, so 200,000 of
// them took 25 s; the document is refused before it is parsed. Every attribute has a quoted
// value: those are counted, tag by tag, with CDATA sections, comments and processing instructions
// skipped whole when the parser reads them whole (it reads on after an error, and a flood there
// costs as much). Inside the document type declaration nothing is skipped: its literals may hold
// "<!--" or "<?" as plain text, and the parser, once the declaration turns out broken, may read
// on from inside it.
//
// The scan only moves forward, and what it asks at each '<' is kept for the ones after it: the
// next close of each kind of section, and the next of each character that makes the parser end
// a section early. Otherwise "<!-- >" repeated would search the rest of the text at each opener.
Markup check_markup(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = text.size();
  const auto none_at_end = [n](std::size_t at) { return at >= n ? npos : at; };
  xml_markup::UnparsedEnds unparsed_end(text);
  // The parser ends a section at the first character XML does not allow: a control character, a
  // byte of no UTF-8 character, U+FFFE or U+FFFF; and reads what follows as markup.
  xml_markup::Ahead disallowed([text, none_at_end](std::size_t at) {
    while (at < text.size() && !xml_markup::disallowed_at(text, at)) ++at;
    return none_at_end(at);
  });
  xml_markup::Ahead invalid([text, none_at_end](std::size_t at) {
    return none_at_end(at + utf8::first_invalid(text.substr(at)));
  });
  // libxml2 reports each "--" inside a comment, and each report costs it a pass over what came
  // before: "<!-- >" repeated over 240 KB took 6 s. XML allows none, so such a document is
  // refused here, at once, as the parser would refuse it in the end.
  xml_markup::Ahead dashes([text](std::size_t at) { return text.find("--", at); });
  // A comment inside a CDATA section is text, to the parser and to the mending, which keeps the
  // section whole. Past a character that ends the section early the parser reads it as markup;
  // but that character makes the document ill-formed, so the parse is left out instead. Past a
  // NUL libxml2 reads nothing at all.
  std::size_t cdata_end = 0, cdata_broken = npos;
  std::optional<std::size_t> first_nul;
  Markup markup = Markup::Parse;
  const auto comment_in_cdata = [&](std::size_t at) {
    if (at >= cdata_end) return false;
    if (cdata_broken < at) {
      if (!first_nul) first_nul = text.find('\0');
      if (*first_nul > at) markup = Markup::Fails;
    }
    return true;
  };
  std::size_t dtd_end = 0;
  for (std::size_t i = text.find('<'); i < n; i = text.find('<', i)) {
    if (text.compare(i, 4, "<!--") == 0) {
      // A "--" that ends the text is the close of a comment the text was cut inside.
      const std::size_t dash = dashes.from(i + 4);
      if (dash != npos && dash + 2 < n && text.compare(dash, 3, "-->") != 0 && !comment_in_cdata(i))
        refuse("a comment holds \"--\"");
    }
    if (i >= dtd_end) {
      if (text.compare(i, 9, "<!DOCTYPE") == 0) {
        dtd_end = std::min(xml_markup::doctype_end(text, i), n);
      } else if (std::size_t e = unparsed_end.at(i); e != i) {
        // A section starts at a '<' and ends with a '>', both whole characters: the UTF-8 read
        // from its start is the same within it as read on through the text, so the first
        // character not allowed at or after its start is in it when it comes before its end.
        const std::size_t broken = std::min(disallowed.from(i), invalid.from(i));
        if (e != npos && broken >= e) {
          i = e;
          continue;
        }
        // Each '<' in a CDATA section not read whole is looked at on its own: one read as the
        // start of a tag from the opener on would pass over the comments in it.
        if (text.compare(i, 9, "<![CDATA[") == 0) {
          cdata_end = std::min(e, n);
          cdata_broken = broken;
          i += 9;
          continue;
        }
      }
    }
    std::size_t values = 0;
    for (++i; i < n && text[i] != '>'; ++i) {
      char c = text[i];
      if (c != '"' && c != '\'') continue;
      // A value ends before the next tag opens. A quote without such an end is no value (an
      // apostrophe in a comment of the DTD, say): the scan goes on past it, so that it neither
      // stops early nor pairs with a quote beyond tags it would then never look at.
      const char ends[] = {c, '<'};
      std::size_t close = text.find_first_of(std::string_view(ends, 2), i + 1);
      if (close == npos || text[close] != c) continue;
      if (++values > kMaxAttributes)
        refuse("an element has more than " + std::to_string(kMaxAttributes) + " attributes");
      i = close;
    }
  }
  return markup;
}

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// The text that references to the document's own entities stand for. libxml2 leaves them in the
// tree, and every read of a text (xmlNodeGetContent, xmlGetProp) expands them afresh, past the
// parser's amplification limits: one entity of 100,000 characters named 20,000 times is 2 GB of
// title. So the expansion is added up, once per reference, before anything is read.
class Expansion {
 public:
  Expansion(xmlDoc* doc, std::size_t limit) : doc_(doc), limit_(limit) {}

  // False as soon as the references in the document stand for more than `limit` bytes.
  bool within_limit() {
    std::vector<const xmlNode*> stack;
    for (const xmlNode* c = doc_->children; c; c = c->next) stack.push_back(c);
    while (!stack.empty()) {
      const xmlNode* n = stack.back();
      stack.pop_back();
      if (n->type == XML_ENTITY_REF_NODE) {
        add(n->name);
      } else if (n->type == XML_ELEMENT_NODE) {
        for (const xmlAttr* a = n->properties; a; a = a->next)
          for (const xmlNode* v = a->children; v; v = v->next)
            if (v->type == XML_ENTITY_REF_NODE) add(v->name);
        for (const xmlNode* c = n->children; c; c = c->next) stack.push_back(c);
      }
      if (total_ > limit_) return false;
    }
    return true;
  }

 private:
  void add(const xmlChar* name) { total_ = std::min(total_ + size_of(name, 0), limit_ + 1); }

  // The bytes an entity's replacement text stands for, its own references expanded (capped just
  // past the limit). libxml2 refuses reference loops; one met here counts as nothing.
  std::size_t size_of(const xmlChar* name, int depth) {
    xmlEntity* ent = xmlGetDocEntity(doc_, name);
    if (!ent || !ent->content || depth > 64) return 0;
    if (auto known = sizes_.find(ent); known != sizes_.end()) return known->second;
    sizes_[ent] = 0;
    std::string_view v(reinterpret_cast<const char*>(ent->content));
    std::size_t size = v.size();
    for (std::size_t amp = v.find('&'); amp != std::string_view::npos && size <= limit_; amp = v.find('&', amp + 1)) {
      std::size_t semi = v.find(';', amp);
      if (semi == std::string_view::npos) break;
      if (v[amp + 1] == '#') continue;
      std::string inner(v.substr(amp + 1, semi - amp - 1));
      size += size_of(reinterpret_cast<const xmlChar*>(inner.c_str()), depth + 1);
    }
    return sizes_[ent] = std::min(size, limit_ + 1);
  }

  xmlDoc* doc_;
  std::size_t limit_;
  std::size_t total_ = 0;
  std::unordered_map<const xmlEntity*, std::size_t> sizes_;
};

void check_expansion(xmlDoc* doc, std::size_t text_size) {
  // Only a document type declaration can declare entities, and few feeds carry one.
  if (!doc->intSubset || !doc->intSubset->entities) return;
  const std::size_t limit = std::min(kMaxEntityExpansion * text_size, kMaxFeedBytes);
  if (!Expansion(doc, limit).within_limit())
    refuse("its entities expand to more than " + std::to_string(limit) + " bytes of text");
}

// libxml2 gives every start tag the defaults that the document type declares for its element
// and checks each against the tag's own attributes: 8,000 declared defaults on 200 items took
// 14 s, past any count of the tags themselves. Feeds declare none, so a declaration of attributes
// ends the parse; the flag, in the context's private slot, makes it a refusal.
void on_attribute_decl(void* ctx, const xmlChar*, const xmlChar*, int, int, const xmlChar*, xmlEnumeration* tree) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  if (tree) xmlFreeEnumeration(tree);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

struct CtxtDeleter {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
using CtxtPtr = std::unique_ptr<xmlParserCtxt, CtxtDeleter>;

// The most input libxml2 holds unparsed without XML_PARSE_HUGE (its XML_MAX_LOOKUP_LIMIT).
constexpr std::size_t kLookupLimit = 10'000'000;

// Feeds a push parser the text in pieces well under that limit, the last one ending the document.
void push_in_pieces(xmlParserCtxt* ctxt, std::string_view text) {
  constexpr std::size_t kPiece = 1u << 20;
  do {
    const std::size_t n = std::min(kPiece, text.size());
    const bool last = n == text.size();
    if (xmlParseChunk(ctxt, text.data(), static_cast<int>(n), last ? 1 : 0) != 0 && !last) {
      xmlParseChunk(ctxt, nullptr, 0, 1);
      return;
    }
    text.remove_prefix(n);
  } while (!text.empty());
}

DocPtr read_doc(std::string_view text) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  CtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt) return nullptr;
  bool declares_attributes = false;
  ctxt->_private = &declares_attributes;
  ctxt->sax->attributeDecl = on_attribute_decl;
  // No XML_PARSE_NOENT or XML_PARSE_DTDLOAD: entities are not substituted from outside and no
  // DTD is fetched; libxml2's own amplification limits stay on (no XML_PARSE_HUGE).
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  DocPtr doc;
  if (text.size() <= kLookupLimit) {
    doc.reset(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
  } else {
    // libxml2 halts on more than 10,000,000 bytes of input not yet parsed: a larger document
    // (a feed may have up to kMaxFeedBytes) is pushed in pieces, which it parses as they come.
    CtxtPtr push(xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr));
    if (!push) return nullptr;
    push->_private = &declares_attributes;
    push->sax->attributeDecl = on_attribute_decl;
    xmlCtxtUseOptions(push.get(), options);
    xmlSwitchEncoding(push.get(), XML_CHAR_ENCODING_UTF8);
    std::string_view body = text;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    push_in_pieces(push.get(), body);
    doc.reset(push->myDoc);
    push->myDoc = nullptr;
    if (!push->wellFormed) doc.reset();
  }
  if (declares_attributes) refuse("its document type declares attribute lists");
  if (doc) check_expansion(doc.get(), text.size());
  return doc;
}

std::string_view name_of(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

const char* ns_of(const xmlNode* n) {
  return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : nullptr;
}

bool is_element(const xmlNode* n) { return n->type == XML_ELEMENT_NODE; }

// The RSS elements of one document; `own` is the namespace of its `rss` root, if it has one.
struct RssNames {
  const char* own = nullptr;

  bool plain(const xmlNode* n, std::string_view local) const {
    return is_element(n) && name_of(n) == local && plain_ns(ns_of(n), own);
  }
};

// An element of the iTunes extension; an undeclared `itunes:` prefix is taken as meaning it too.
bool is_itunes(const xmlNode* n, std::string_view local) {
  if (!is_element(n)) return false;
  const char* ns = ns_of(n);
  if (itunes_ns(ns)) return name_of(n) == local;
  return ns == nullptr && name_of(n) == "itunes:" + std::string(local);
}

std::string text_of(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  if (!c) return {};
  std::string s(reinterpret_cast<const char*>(c));
  xmlFree(c);
  return s;
}

std::optional<std::string> attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

// The markup inside an element, for Atom's type="xhtml" texts.
std::string inner_xml(xmlDoc* doc, const xmlNode* n) {
  std::string out;
  for (xmlNode* c = n->children; c; c = c->next) {
    xmlBuffer* buf = xmlBufferCreate();
    if (!buf) continue;
    xmlNodeDump(buf, doc, c, 0, 0);
    out.append(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
  }
  return out;
}

// The XHTML `div` that wraps an Atom text of type="xhtml": its first child element. nullptr when
// the text is of another type, or lacks the wrapper (the element itself then stands for it).
const xmlNode* xhtml_wrapper(const xmlNode* n) {
  auto type = attr(n, "type");
  if (!type || *type != "xhtml") return nullptr;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (!is_element(c)) continue;
    const char* ns = ns_of(c);
    return name_of(c) == "div" && ns && std::strcmp(ns, kXhtmlNs) == 0 ? c : n;
  }
  return n;
}

// A title is plain text: of type="xhtml", the text of the wrapper.
std::string atom_title(const xmlNode* n) {
  const xmlNode* div = xhtml_wrapper(n);
  return text_of(div ? div : n);
}

// A summary or content keeps its markup: of type="xhtml", the wrapper's inner markup.
std::string atom_text(xmlDoc* doc, const xmlNode* n) {
  if (const xmlNode* div = xhtml_wrapper(n)) return inner_xml(doc, div);
  return text_of(n);
}

RssItem read_item(const xmlNode* item, const RssNames& rss) {
  RssItem it;
  for (const xmlNode* c = item->children; c; c = c->next) {
    if (!is_element(c)) continue;
    auto set_first = [&](std::optional<std::string>& slot) {
      if (!slot) slot = text_of(c);
    };
    if (rss.plain(c, "title")) set_first(it.title);
    else if (rss.plain(c, "link")) set_first(it.link);
    else if (rss.plain(c, "guid")) set_first(it.guid);
    else if (rss.plain(c, "author")) set_first(it.author);
    else if (rss.plain(c, "pubDate")) set_first(it.pub_date);
    else if (rss.plain(c, "description")) set_first(it.description);
    else if (is_itunes(c, "summary")) set_first(it.itunes_summary);
    else if (is_itunes(c, "subtitle")) set_first(it.itunes_subtitle);
    else if (rss.plain(c, "enclosure") && !it.enclosure)
      it.enclosure = RssEnclosure{attr(c, "url").value_or(""), attr(c, "type").value_or("")};
  }
  return it;
}

AtomLink read_link(const xmlNode* n) {
  AtomLink l;
  l.href = attr(n, "href").value_or("");
  if (auto rel = attr(n, "rel")) l.rel = *rel;
  l.type = attr(n, "type");
  return l;
}

bool is_atom(const xmlNode* n, std::string_view local) { return is_element(n) && name_of(n) == local; }

std::optional<RssChannel> read_rss(xmlDoc* doc) {
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root) return std::nullopt;
  bool rdf = name_of(root) == "RDF" && ns_of(root) && std::strcmp(ns_of(root), kRdfNs) == 0;
  if (!rdf && name_of(root) != "rss") return std::nullopt;
  RssNames rss{rdf ? nullptr : ns_of(root)};
  const xmlNode* channel = nullptr;
  for (const xmlNode* c = root->children; c; c = c->next)
    if (rss.plain(c, "channel")) {
      channel = c;
      break;
    }
  if (!channel) return std::nullopt;
  RssChannel ch;
  bool have_title = false, have_link = false;
  for (const xmlNode* c = channel->children; c; c = c->next) {
    if (rss.plain(c, "title") && !have_title) {
      ch.title = text_of(c);
      have_title = true;
    } else if (rss.plain(c, "link") && !have_link) {
      ch.link = text_of(c);
      have_link = true;
    } else if (rss.plain(c, "item")) {
      ch.items.push_back(read_item(c, rss));
    }
  }
  // RSS 1.0 keeps its items beside the channel, not inside it.
  if (rdf)
    for (const xmlNode* c = root->children; c; c = c->next)
      if (rss.plain(c, "item")) ch.items.push_back(read_item(c, rss));
  return ch;
}

std::optional<AtomFeed> read_atom(xmlDoc* doc) {
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root || !is_atom(root, "feed")) return std::nullopt;
  AtomFeed feed;
  bool have_title = false;
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (is_atom(c, "title") && !have_title) {
      feed.title = atom_title(c);
      have_title = true;
    } else if (is_atom(c, "link")) {
      feed.links.push_back(read_link(c));
    } else if (is_atom(c, "entry")) {
      AtomEntry e;
      bool entry_title = false;
      for (const xmlNode* f = c->children; f; f = f->next) {
        if (is_atom(f, "title") && !entry_title) {
          e.title = atom_title(f);
          entry_title = true;
        } else if (is_atom(f, "link")) {
          e.links.push_back(read_link(f));
        } else if (is_atom(f, "author")) {
          std::string name;
          for (const xmlNode* g = f->children; g; g = g->next)
            if (is_atom(g, "name")) {
              name = text_of(g);
              break;
            }
          e.authors.push_back(std::move(name));
        } else if (is_atom(f, "published") && !e.published) {
          e.published = text_of(f);
        } else if (is_atom(f, "summary") && !e.summary) {
          e.summary = atom_text(doc, f);
        } else if (is_atom(f, "content") && !e.content) {
          AtomContent content;
          content.src = attr(f, "src");
          std::string v = atom_text(doc, f);
          if (!v.empty() || !content.src) content.value = std::move(v);
          e.content = std::move(content);
        }
      }
      feed.entries.push_back(std::move(e));
    }
  }
  return feed;
}


// ---- The streaming reader ----
//
// libxml2's pull parser reads CDATA one character at a time through a function call, and the
// tree then copies every text twice more; for feeds, whose bodies are mostly CDATA, that was
// most of the reading time. The push parser hands a CDATA section over in one piece, and SAX
// callbacks let the reader keep only the texts it maps. The records must be the tree reader's
// to the byte, so the streaming reader only takes documents where the two parsers are known to
// agree, and steps aside (answers nullopt) for everything else, which the tree reader then reads
// as before:
//   - more than 10,000,000 bytes (the pull parser refuses a longer CDATA section or text);
//   - a NUL byte, or bytes that are not valid UTF-8 (the parsers differ on overlong forms, and on
//     a NUL after the root element);
//   - "<!D" or "<!d" anywhere (a document type declaration: entities, attribute defaults);
//   - nesting deeper than 200 elements (the pull parser has its own depth limit);
//   - an entity reference, or an Atom text with type="xhtml" (read as serialised markup);
//   - a document the push parser finds not well-formed (the tree reader decides, and mends it
//     when it is not well-formed either).

constexpr std::size_t kStreamMaxBytes = 10'000'000;
constexpr int kStreamMaxDepth = 200;

bool valid_utf8_without_nul(std::string_view s) {
  return s.find('\0') == std::string_view::npos && utf8::valid(s);
}

// "<!D" or "<!d" somewhere in the text. Blocks of 64 positions are tested without branching, which
// the compiler turns into vector code; far faster than searching for each mark.
bool has_doctype_mark(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 66 <= n; i += 64) {
    unsigned hit = 0;
    for (std::size_t k = 0; k < 64; ++k)
      hit |= (p[i + k] == '<') & (p[i + k + 1] == '!') & ((p[i + k + 2] | 0x20) == 'd');
    if (hit) return true;
  }
  for (; i + 2 < n; ++i)
    if (p[i] == '<' && p[i + 1] == '!' && (p[i + 2] | 0x20) == 'd') return true;
  return false;
}

bool stream_allowed(std::string_view text) {
  if (text.empty() || text.size() > kStreamMaxBytes) return false;
  return !has_doctype_mark(text) && valid_utf8_without_nul(text);
}

struct StreamReader {
  xmlParserCtxtPtr ctxt = nullptr;
  bool aside = false;
  int depth = 0;
  enum class Root { Unknown, Rss, Atom, Other } root = Root::Unknown;
  bool rdf = false;
  std::optional<std::string> own_ns;  // the namespace of an `rss` root

  // RSS
  RssChannel channel;
  bool have_channel = false, in_channel = false, have_title = false, have_link = false;
  std::vector<RssItem> root_items;  // RSS 1.0 items beside the channel
  std::vector<RssItem>* item_list = nullptr;
  int item_depth = 0;

  // Atom
  AtomFeed feed;
  bool have_feed_title = false;
  int entry_depth = 0;  // 0: not inside an entry
  bool entry_title = false, entry_content = false;
  int author_depth = 0;
  bool author_named = false;
  int content_depth = 0;
  std::optional<std::string> content_src;
  std::string content_text;

  // The text being collected: every character below the element at capture_depth.
  std::string* capture = nullptr;
  int capture_depth = 0;
  std::string qname;  // "prefix:local" for an undeclared prefix, as the tree names it

  void step_aside() {
    aside = true;
    xmlStopParser(ctxt);
  }

  void start_capture(std::string* target) {
    capture = target;
    capture_depth = depth;
  }
};

struct Attr {
  std::string_view name;
  std::string_view value;
};

// The element's attributes as the tree gives them to xmlGetProp: in document order, named by the
// local name (or "prefix:local" when the prefix is undeclared), values with the "&#38;" that the
// parser leaves for "&" turned back into "&".
struct Attrs {
  const xmlChar** a;
  int n;
  std::optional<std::string> get(std::string_view wanted) const {
    for (int i = 0; i < n; ++i) {
      const char* local = reinterpret_cast<const char*>(a[i * 5]);
      const char* prefix = reinterpret_cast<const char*>(a[i * 5 + 1]);
      const char* uri = reinterpret_cast<const char*>(a[i * 5 + 2]);
      bool match = prefix && !uri ? (std::string(prefix) + ":" + local) == wanted : wanted == local;
      if (!match) continue;
      std::string_view v(reinterpret_cast<const char*>(a[i * 5 + 3]),
                         static_cast<std::size_t>(a[i * 5 + 4] - a[i * 5 + 3]));
      std::string out;
      out.reserve(v.size());
      for (std::size_t k = 0; k < v.size();) {
        if (v.compare(k, 5, "&#38;") == 0) {
          out += '&';
          k += 5;
        } else {
          out += v[k++];
        }
      }
      return out;
    }
    return std::nullopt;
  }
};

bool itunes_name(std::string_view name, const char* uri, std::string_view local) {
  if (itunes_ns(uri)) return name == local;
  return uri == nullptr && name.size() == 7 + local.size() && name.substr(0, 7) == "itunes:" &&
         name.substr(7) == local;
}

AtomLink stream_link(const Attrs& attrs) {
  AtomLink l;
  l.href = attrs.get("href").value_or("");
  if (auto rel = attrs.get("rel")) l.rel = *rel;
  l.type = attrs.get("type");
  return l;
}

void on_start(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI, int,
              const xmlChar**, int nb_attributes, int, const xmlChar** attributes) {
  auto& r = *static_cast<StreamReader*>(user);
  if (r.aside) return;
  ++r.depth;
  if (r.depth > kStreamMaxDepth) return r.step_aside();
  const char* uri = reinterpret_cast<const char*>(URI);
  std::string_view name = reinterpret_cast<const char*>(localname);
  if (prefix && !URI) {
    r.qname = std::string(reinterpret_cast<const char*>(prefix)) + ":" + std::string(name);
    name = r.qname;
  }
  Attrs attrs{attributes, nb_attributes};
  const int d = r.depth;

  if (d == 1) {
    if (name == "RDF" && uri && std::strcmp(uri, kRdfNs) == 0) {
      r.root = StreamReader::Root::Rss;
      r.rdf = true;
    } else if (name == "rss") {
      r.root = StreamReader::Root::Rss;
      if (uri) r.own_ns = uri;
    } else if (name == "feed") {
      r.root = StreamReader::Root::Atom;
    } else {
      r.root = StreamReader::Root::Other;
    }
    return;
  }

  const char* own = r.own_ns ? r.own_ns->c_str() : nullptr;
  auto plain = [&](std::string_view local) { return name == local && plain_ns(uri, own); };

  if (r.root == StreamReader::Root::Rss) {
    if (r.item_list && d == r.item_depth + 1) {
      RssItem& it = r.item_list->back();
      auto first = [&](std::optional<std::string>& slot) {
        if (slot) return;
        slot.emplace();
        r.start_capture(&*slot);
      };
      if (plain("title")) first(it.title);
      else if (plain("link")) first(it.link);
      else if (plain("guid")) first(it.guid);
      else if (plain("author")) first(it.author);
      else if (plain("pubDate")) first(it.pub_date);
      else if (plain("description")) first(it.description);
      else if (itunes_name(name, uri, "summary")) first(it.itunes_summary);
      else if (itunes_name(name, uri, "subtitle")) first(it.itunes_subtitle);
      else if (plain("enclosure") && !it.enclosure)
        it.enclosure = RssEnclosure{attrs.get("url").value_or(""), attrs.get("type").value_or("")};
      return;
    }
    if (d == 2) {
      if (!r.have_channel && plain("channel")) {
        r.have_channel = r.in_channel = true;
      } else if (r.rdf && plain("item")) {
        r.root_items.emplace_back();
        r.item_list = &r.root_items;
        r.item_depth = d;
      }
      return;
    }
    if (d == 3 && r.in_channel) {
      if (plain("title") && !r.have_title) {
        r.have_title = true;
        r.start_capture(&r.channel.title);
      } else if (plain("link") && !r.have_link) {
        r.have_link = true;
        r.start_capture(&r.channel.link);
      } else if (plain("item")) {
        r.channel.items.emplace_back();
        r.item_list = &r.channel.items;
        r.item_depth = d;
      }
    }
    return;
  }

  if (r.root != StreamReader::Root::Atom) return;
  auto xhtml = [&] {
    auto type = attrs.get("type");
    return type && *type == "xhtml";
  };
  if (d == 2) {
    if (name == "title" && !r.have_feed_title) {
      if (xhtml()) return r.step_aside();
      r.have_feed_title = true;
      r.start_capture(&r.feed.title);
    } else if (name == "link") {
      r.feed.links.push_back(stream_link(attrs));
    } else if (name == "entry") {
      r.feed.entries.emplace_back();
      r.entry_depth = d;
      r.entry_title = r.entry_content = false;
    }
    return;
  }
  if (!r.entry_depth) return;
  AtomEntry& e = r.feed.entries.back();
  if (d == r.entry_depth + 1) {
    if (name == "title" && !r.entry_title) {
      if (xhtml()) return r.step_aside();
      r.entry_title = true;
      r.start_capture(&e.title);
    } else if (name == "link") {
      e.links.push_back(stream_link(attrs));
    } else if (name == "author") {
      e.authors.emplace_back();
      r.author_depth = d;
      r.author_named = false;
    } else if (name == "published" && !e.published) {
      e.published.emplace();
      r.start_capture(&*e.published);
    } else if (name == "summary" && !e.summary) {
      if (xhtml()) return r.step_aside();
      e.summary.emplace();
      r.start_capture(&*e.summary);
    } else if (name == "content" && !r.entry_content) {
      if (xhtml()) return r.step_aside();
      r.entry_content = true;
      r.content_depth = d;
      r.content_src = attrs.get("src");
      r.content_text.clear();
      r.start_capture(&r.content_text);
    }
    return;
  }
  if (r.author_depth && d == r.author_depth + 1 && name == "name" && !r.author_named) {
    r.author_named = true;
    r.start_capture(&e.authors.back());
  }
}

void on_end(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto& r = *static_cast<StreamReader*>(user);
  if (r.aside) return;
  const int d = r.depth--;
  if (r.capture && d == r.capture_depth) r.capture = nullptr;
  if (r.root == StreamReader::Root::Rss) {
    if (r.item_list && d == r.item_depth) r.item_list = nullptr;
    if (r.in_channel && d == 2) r.in_channel = false;
    return;
  }
  if (r.root != StreamReader::Root::Atom) return;
  if (r.content_depth && d == r.content_depth) {
    AtomContent content;
    content.src = std::move(r.content_src);
    if (!r.content_text.empty() || !content.src) content.value = std::move(r.content_text);
    r.feed.entries.back().content = std::move(content);
    r.content_text = std::string();
    r.content_depth = 0;
  }
  if (r.author_depth && d == r.author_depth) r.author_depth = 0;
  if (r.entry_depth && d == r.entry_depth) r.entry_depth = 0;
}

void on_characters(void* user, const xmlChar* ch, int len) {
  auto& r = *static_cast<StreamReader*>(user);
  if (r.capture && !r.aside) r.capture->append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

// The pull parser turns CR LF and a lone CR inside CDATA into LF, as everywhere else; the push
// parser hands the section over as it stands, so the reader does it.
void on_cdata(void* user, const xmlChar* value, int len) {
  auto& r = *static_cast<StreamReader*>(user);
  if (!r.capture || r.aside) return;
  std::string_view v(reinterpret_cast<const char*>(value), static_cast<std::size_t>(len));
  std::string& out = *r.capture;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t cr = v.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(v.substr(i));
      break;
    }
    out.append(v.substr(i, cr - i));
    out += '\n';
    i = cr + 1;
    if (i < v.size() && v[i] == '\n') ++i;
  }
}

void on_reference(void* user, const xmlChar*) { static_cast<StreamReader*>(user)->step_aside(); }

void on_internal_subset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  static_cast<StreamReader*>(user)->step_aside();
}

std::optional<FeedDocument> parse_feed_stream(std::string_view text) {
  if (!stream_allowed(text)) return std::nullopt;
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_characters;
  sax.ignorableWhitespace = on_characters;  // the same callback: blanks are text, as in the tree
  sax.cdataBlock = on_cdata;
  sax.reference = on_reference;
  sax.internalSubset = on_internal_subset;
  StreamReader r;
  CtxtPtr ctxt(xmlCreatePushParserCtxt(&sax, &r, nullptr, 0, nullptr));
  if (!ctxt) return std::nullopt;
  r.ctxt = ctxt.get();
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
  // Read as UTF-8 whatever the first bytes look like, as the tree reader does; it skips one
  // UTF-8 byte order mark.
  xmlSwitchEncoding(ctxt.get(), XML_CHAR_ENCODING_UTF8);
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (body.size() <= kLookupLimit) xmlParseChunk(ctxt.get(), body.data(), static_cast<int>(body.size()), 1);
  else push_in_pieces(ctxt.get(), body);
  if (r.aside || !ctxt->wellFormed) return std::nullopt;
  FeedDocument out;
  if (r.root == StreamReader::Root::Rss && r.have_channel) {
    for (auto& it : r.root_items) r.channel.items.push_back(std::move(it));
    out.rss = std::move(r.channel);
  } else if (r.root == StreamReader::Root::Atom) {
    out.atom = std::move(r.feed);
  }
  return out;
}

FeedDocument read_tree(std::string_view text, Markup markup) {
  FeedDocument out;
  DocPtr doc = markup == Markup::Parse ? read_doc(text) : nullptr;
  // Only a document the strict reading refuses (or would, as the count found) is mended, and read
  // once more. The mended text is counted afresh: a mend (a control character dropped from
  // "]]\x01>") can bring tags out of a section the first count skipped. One the count finds
  // ill-formed still is read no further.
  if (!doc) {
    const std::string mended = feed_repair::repair(text);
    if (check_markup(mended) == Markup::Fails) return out;
    doc = read_doc(mended);
  }
  if (!doc) return out;
  if ((out.rss = read_rss(doc.get()))) return out;
  out.atom = read_atom(doc.get());
  return out;
}

}  // namespace

FeedDocument parse_feed_tree(std::string_view text) { return read_tree(text, check_markup(text)); }

FeedDocument parse_feed(std::string_view text) {
  const Markup markup = check_markup(text);
  if (markup == Markup::Parse)
    if (auto streamed = parse_feed_stream(text)) return std::move(*streamed);
  return read_tree(text, markup);
}

std::optional<RssChannel> parse_rss(std::string_view text) { return parse_feed(text).rss; }

std::optional<AtomFeed> parse_atom(std::string_view text) { return parse_feed(text).atom; }

}  // namespace cv::feed_xml
