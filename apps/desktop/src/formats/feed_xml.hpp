#pragma once
// Readers that map RSS (2.0, 0.9x and 1.0/RDF, with the iTunes podcast extension) and Atom 1.0
// documents to plain records. The input is text that is already decoded, so it is read as UTF-8
// whatever its XML declaration says. No network access, no external entities, no DTD loading.
// A document the strict reading refuses is mended as a lenient reader would (formats/feed_repair)
// and read once more.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::feed_xml {

// The longest feed document the program reads, and so also the most text its entities may expand to.
inline constexpr std::size_t kMaxFeedBytes = 32u << 20;
// Entity references may expand a document to at most this many times its own size.
inline constexpr std::size_t kMaxEntityExpansion = 10;
// The most attributes one element may carry.
inline constexpr std::size_t kMaxAttributes = 512;

struct RssEnclosure {
  std::string url;   // empty when the attribute is absent
  std::string type;  // empty when the attribute is absent
};

struct RssItem {
  std::optional<std::string> title;
  std::optional<std::string> link;
  std::optional<std::string> guid;
  std::optional<std::string> author;
  std::optional<std::string> pub_date;
  std::optional<std::string> description;
  std::optional<std::string> itunes_summary;
  std::optional<std::string> itunes_subtitle;
  std::optional<RssEnclosure> enclosure;
};

struct RssChannel {
  std::string title;
  std::string link;
  std::vector<RssItem> items;
};

struct AtomLink {
  std::string href;
  std::string rel = "alternate";  // the default when the attribute is absent
  std::optional<std::string> type;
};

// An Atom text of type="xhtml" is the XHTML `div` that wraps it: a title is the div's text, a
// summary or content its inner markup.
struct AtomContent {
  std::optional<std::string> value;  // the element's text (the div's inner markup for type="xhtml")
  std::optional<std::string> src;
};

struct AtomEntry {
  std::string title;
  std::vector<AtomLink> links;
  std::vector<std::string> authors;  // names, in document order
  std::optional<std::string> published;
  std::optional<std::string> summary;
  std::optional<AtomContent> content;
};

struct AtomFeed {
  std::string title;
  std::vector<AtomLink> links;
  std::vector<AtomEntry> entries;
};

// nullopt when the text, even mended, is not XML, or its root is not `rss`/`rdf:RDF` with a
// channel; throws as parse_feed does.
std::optional<RssChannel> parse_rss(std::string_view text);
// nullopt when the text, even mended, is not XML, or its root is not an Atom `feed`; throws as
// parse_feed does.
std::optional<AtomFeed> parse_atom(std::string_view text);

// What parse_rss, and when it gives nothing parse_atom, answer for the text, from one parse:
// `rss` when the text is RSS, else `atom` when it is Atom, else neither.
struct FeedDocument {
  std::optional<RssChannel> rss;
  std::optional<AtomFeed> atom;
};
// Throws cv::Error for a document whose entities expand past kMaxEntityExpansion times its size
// (or kMaxFeedBytes), with an element of more than kMaxAttributes attributes, or whose document
// type declares attribute lists (defaults the parser would add to every tag).
FeedDocument parse_feed(std::string_view text);
// The same answer from libxml2's document tree alone: the reference that parse_feed's streaming
// reader is held to, and the reader for every document the streaming one steps aside from. Throws
// as parse_feed does.
FeedDocument parse_feed_tree(std::string_view text);

}  // namespace cv::feed_xml
