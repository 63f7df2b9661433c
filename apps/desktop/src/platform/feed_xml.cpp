/*
 * Turns RSS and Atom text into plain structs by walking a libxml2 tree. Each parser reads the
 * document, checks that the root is of its own format, and then goes through the children in
 * document order. Single-valued fields keep the first element met, while items, entries, links and
 * authors are gathered. Text is copied out of the tree, so the results stay valid after the
 * document is freed on return.
 */
#include "platform/feed_xml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace cv::feed_xml {

namespace {

constexpr const char* kItunesNs = "http://www.itunes.com/dtds/podcast-1.0.dtd";
constexpr const char* kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr const char* kRss10Ns = "http://purl.org/rss/1.0/";
constexpr const char* kRss09Ns = "http://my.netscape.com/rdf/simple/0.9/";

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

DocPtr read_doc(std::string_view text) {
  // The parser library is set up once, before its first use; threads that arrive meanwhile wait
  // for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  // libxml2 takes the length as an int, so a longer text is refused before the cast could change
  // its size.
  if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  // No XML_PARSE_NOENT or XML_PARSE_DTDLOAD: entities are not substituted from outside and no
  // DTD is fetched; libxml2's own amplification limits stay on (no XML_PARSE_HUGE).
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  // The text must already be UTF-8: an encoding named in its XML declaration is ignored, as it may
  // describe the bytes before they were decoded. Recovery is not asked for, so a document that is
  // not well-formed gives null.
  return DocPtr(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
}

// For a declared prefix this is the local name alone. The view points into the tree and must not
// outlive the document.
std::string_view name_of(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

const char* ns_of(const xmlNode* n) {
  return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : nullptr;
}

bool is_element(const xmlNode* n) { return n->type == XML_ELEMENT_NODE; }

// A plain RSS element: no namespace, or the RSS 1.0 / 0.9 namespace.
bool is_plain(const xmlNode* n, std::string_view local) {
  if (!is_element(n) || name_of(n) != local) return false;
  // Other namespaces are turned away so that an extension's element does not pass for a plain one:
  // a declared media:title is not the item's title.
  const char* ns = ns_of(n);
  return ns == nullptr || std::strcmp(ns, kRss10Ns) == 0 || std::strcmp(ns, kRss09Ns) == 0;
}

// An element of the iTunes extension; an undeclared `itunes:` prefix is taken as meaning it too.
bool is_itunes(const xmlNode* n, std::string_view local) {
  if (!is_element(n)) return false;
  const char* ns = ns_of(n);
  // With the namespace declared, the prefix may be anything. Undeclared, libxml2 leaves the prefix
  // in the name, hence the comparison with the whole "itunes:summary" below.
  if (ns && std::strcmp(ns, kItunesNs) == 0) return name_of(n) == local;
  return ns == nullptr && name_of(n) == "itunes:" + std::string(local);
}

// Joins the text of all descendants, CDATA included, and drops the tags: "a <b>c</b>" inside the
// element gives "a c". Surrounding white space is kept. libxml2 hands over a copy that has to be
// freed here.
std::string text_of(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  if (!c) return {};
  std::string s(reinterpret_cast<const char*>(c));
  xmlFree(c);
  return s;
}

// Keeps a missing attribute (nullopt) apart from an empty one ("").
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
  // Children are dumped one by one, which leaves out the element's own tag: content holding
  // <div>Hi</div> gives "<div>Hi</div>". No indentation is added, since white space may matter in
  // the markup.
  for (xmlNode* c = n->children; c; c = c->next) {
    xmlBuffer* buf = xmlBufferCreate();
    if (!buf) continue;
    xmlNodeDump(buf, doc, c, 0, 0);
    out.append(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
  }
  return out;
}

// For the other types the markup, if there is any, is escaped text, and reading it undoes the
// escaping: "&lt;p&gt;" becomes "<p>".
std::string atom_text(xmlDoc* doc, const xmlNode* n) {
  auto type = attr(n, "type");
  if (type && *type == "xhtml") return inner_xml(doc, n);
  return text_of(n);
}

RssItem read_item(const xmlNode* item) {
  RssItem it;
  for (const xmlNode* c = item->children; c; c = c->next) {
    if (!is_element(c)) continue;
    // The slot being set is what counts, not its text: an empty first title is kept and a later
    // one ignored. The same holds for an enclosure without a url.
    auto set_first = [&](std::optional<std::string>& slot) {
      if (!slot) slot = text_of(c);
    };
    if (is_plain(c, "title")) set_first(it.title);
    else if (is_plain(c, "link")) set_first(it.link);
    else if (is_plain(c, "guid")) set_first(it.guid);
    else if (is_plain(c, "author")) set_first(it.author);
    else if (is_plain(c, "pubDate")) set_first(it.pub_date);
    else if (is_plain(c, "description")) set_first(it.description);
    else if (is_itunes(c, "summary")) set_first(it.itunes_summary);
    else if (is_itunes(c, "subtitle")) set_first(it.itunes_subtitle);
    else if (is_plain(c, "enclosure") && !it.enclosure)
      it.enclosure = RssEnclosure{attr(c, "url").value_or(""), attr(c, "type").value_or("")};
  }
  return it;
}

AtomLink read_link(const xmlNode* n) {
  AtomLink l;
  l.href = attr(n, "href").value_or("");
  // Without a rel attribute the value AtomLink starts with stays.
  if (auto rel = attr(n, "rel")) l.rel = *rel;
  l.type = attr(n, "type");
  return l;
}

// Goes by the local name, whatever the namespace.
bool is_atom(const xmlNode* n, std::string_view local) { return is_element(n) && name_of(n) == local; }

}  // namespace

std::optional<RssChannel> parse_rss(std::string_view text) {
  DocPtr doc = read_doc(text);
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return std::nullopt;
  // RSS 0.9 and 1.0 have an RDF root and need its namespace; the other versions have a plain rss
  // root, whose version attribute is not read.
  bool rdf = name_of(root) == "RDF" && ns_of(root) && std::strcmp(ns_of(root), kRdfNs) == 0;
  if (!rdf && !is_plain(root, "rss")) return std::nullopt;
  const xmlNode* channel = nullptr;
  for (const xmlNode* c = root->children; c; c = c->next)
    if (is_plain(c, "channel")) {
      channel = c;
      break;
    }
  if (!channel) return std::nullopt;
  RssChannel ch;
  // Flags, because an empty title or link also counts as the first one and could not be told from
  // an unset string.
  bool have_title = false, have_link = false;
  for (const xmlNode* c = channel->children; c; c = c->next) {
    // The plain test matters for links above all: a channel often carries an atom:link to the feed
    // itself, which must not take the place of the site's link.
    if (is_plain(c, "title") && !have_title) {
      ch.title = text_of(c);
      have_title = true;
    } else if (is_plain(c, "link") && !have_link) {
      ch.link = text_of(c);
      have_link = true;
    } else if (is_plain(c, "item")) {
      ch.items.push_back(read_item(c));
    }
  }
  // RSS 1.0 keeps its items beside the channel, not inside it.
  if (rdf)
    for (const xmlNode* c = root->children; c; c = c->next)
      if (is_plain(c, "item")) ch.items.push_back(read_item(c));
  return ch;
}

// Any root other than feed gives nullopt, so RSS text is told apart from an Atom feed that has no
// entries.
std::optional<AtomFeed> parse_atom(std::string_view text) {
  DocPtr doc = read_doc(text);
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !is_atom(root, "feed")) return std::nullopt;
  AtomFeed feed;
  bool have_title = false;
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (is_atom(c, "title") && !have_title) {
      feed.title = atom_text(doc.get(), c);
      have_title = true;
    } else if (is_atom(c, "link")) {
      feed.links.push_back(read_link(c));
    } else if (is_atom(c, "entry")) {
      AtomEntry e;
      bool entry_title = false;
      for (const xmlNode* f = c->children; f; f = f->next) {
        if (is_atom(f, "title") && !entry_title) {
          e.title = atom_text(doc.get(), f);
          entry_title = true;
        } else if (is_atom(f, "link")) {
          e.links.push_back(read_link(f));
        } else if (is_atom(f, "author")) {
          // An author without a name still adds an empty string, so authors has one element for
          // each author element of the entry.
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
          e.summary = atom_text(doc.get(), f);
        } else if (is_atom(f, "content") && !e.content) {
          AtomContent content;
          content.src = attr(f, "src");
          std::string v = atom_text(doc.get(), f);
          // Content kept elsewhere has a src and normally no text, and its value then stays unset.
          // Without a src the value is set even when empty, so <content/> gives "".
          if (!v.empty() || !content.src) content.value = std::move(v);
          e.content = std::move(content);
        }
      }
      // An entry is added even when none of its fields were found; what it lacks is left for the
      // caller to judge.
      feed.entries.push_back(std::move(e));
    }
  }
  return feed;
}

}  // namespace cv::feed_xml
