/*
 * Tells whether a response is a web page and, for a page, which feed its head points to.
 * feed_named_by_page walks the head's links in document order, tests each one's rel and type, and
 * resolves the first that fits against the page's base URL. is_web_page needs no parse: it looks
 * at the Content-Type and then at the first bytes of the text. Both compare media types through
 * media_type.
 */
#include "feeds/feed_links.hpp"

#include "formats/ascii_text.hpp"
#include "formats/html.hpp"
#include "formats/url.hpp"
#include "platform/http.hpp"
#include "platform/page_room.hpp"

namespace cv::feeds {

namespace {

// The media type of a type text: lower case, without parameters or surrounding blanks.
std::string media_type(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && ascii::is_space(type.front())) type.remove_prefix(1);
  while (!type.empty() && ascii::is_space(type.back())) type.remove_suffix(1);
  return ascii::lower(type);
}

// The comparison is exact once parameters are cut: "Application/RSS+XML; charset=utf-8" passes,
// plain "application/xml" does not.
bool is_feed_type(std::string_view type) {
  const std::string t = media_type(type);
  return t == "application/rss+xml" || t == "application/atom+xml" || t == "application/rdf+xml";
}

// "alternate" without "stylesheet" (an alternate style sheet is no feed), or "feed".
bool rel_names_feed(std::string_view rel) {
  bool alternate = false, stylesheet = false, feed = false;
  std::size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && ascii::is_space(rel[i])) ++i;
    const std::size_t start = i;
    while (i < rel.size() && !ascii::is_space(rel[i])) ++i;
    // Whole words are compared, so "feeds" is not "feed". Trailing blanks give one last empty
    // word, which matches nothing.
    const std::string word = ascii::lower(rel.substr(start, i - start));
    alternate |= word == "alternate";
    stylesheet |= word == "stylesheet";
    feed |= word == "feed";
  }
  // "alternate stylesheet" is refused, while "feed" is enough whatever stands beside it.
  return feed || (alternate && !stylesheet);
}

// True for an empty text as well.
bool is_blank(std::string_view s) {
  for (char c : s)
    if (!ascii::is_space(c)) return false;
  return true;
}

// The page's base URL: its first base element with an href, read against the page's address.
std::optional<url::Url> base_url(const html::Document& doc, const std::string& page_url) {
  auto page = url::Url::parse(page_url);
  if (!page) return std::nullopt;
  for (const html::Node* n = &doc.root(); (n = html::next_in_tree(n, &doc.root())) != nullptr;) {
    if (!n->is_html("base")) continue;
    const auto href = n->attribute("href");
    if (!href) continue;
    if (auto base = page->join(*href)) return base;
    // Only the first base with an href counts; if it cannot be joined, the page's own address
    // serves.
    break;
  }
  return page;
}

}  // namespace

std::optional<std::string> feed_named_by_page(const std::string& page, const std::string& page_url) {
  // A large page takes its turn in the room that every page parse shares, as an article's does.
  rt::PageRoom::Ticket room;
  // Declared after the ticket and so destroyed before it: the ticket lasts as long as the parsed
  // tree.
  html::Document doc;
  try {
    doc = html::Document::parse(page, html::Document::ScriptStyleText::Skip, rt::PageRoom::process().enter_into(room));
  } catch (const cv::Error&) {
    return std::nullopt;
  }
  const html::Node* head = doc.head();
  if (head == nullptr) return std::nullopt;
  std::optional<url::Url> base;
  for (const html::Node* n = html::next_in_tree(head, head); n != nullptr;
       n = n->is_html("template") ? html::next_skipping_children(n, head) : html::next_in_tree(n, head)) {
    if (!n->is_html("link")) continue;
    const auto rel = n->attribute("rel");
    const auto type = n->attribute("type");
    const auto href = n->attribute("href");
    if (!rel || !type || !href || is_blank(*href) || !rel_names_feed(*rel) || !is_feed_type(*type)) continue;
    // Worked out at the first link that fits and kept for the later ones, so a page without such a
    // link is spared the second walk.
    if (!base) base = base_url(doc, page_url);
    // The base does not depend on the link, so no later link could do better.
    if (!base) return std::nullopt;
    const auto feed = base->join(*href);
    // A link that cannot be joined or has another scheme is passed over and the next one is tried.
    // The fragment is dropped, as it is no part of what a server is asked for.
    if (feed && http::allowed_scheme(feed->href())) return feed->without_fragment();
  }
  return std::nullopt;
}

bool is_web_page(const std::optional<std::string>& content_type, std::string_view text) {
  // Another type does not settle the question: a page sent as text/plain is still known by its
  // text.
  if (content_type) {
    const std::string t = media_type(*content_type);
    if (t == "text/html" || t == "application/xhtml+xml") return true;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (;;) {
    while (!text.empty() && ascii::is_space(text.front())) text.remove_prefix(1);
    if (!text.starts_with("<!--")) break;
    // Searched from the opening itself, so "<!-->" is a whole comment: the end is found at 2 and
    // five bytes go.
    const auto end = text.find("-->");
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 3);
  }
  // 14 is the length of "<!doctype html", the longer of the two openings, so no more than that is
  // lowered.
  const std::string start = ascii::lower(text.substr(0, 14));
  return start.starts_with("<!doctype html") || start.starts_with("<html");
}

}  // namespace cv::feeds
