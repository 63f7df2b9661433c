/*
 * Flattens a parsed feed into text: outcome() runs a reader and hands its document to dump(),
 * which writes the RSS part and then the Atom part, each as a header line followed by one line per
 * item or entry.
 */
#include "support/feed_dump.hpp"

#include <optional>
#include <sstream>
#include <vector>

#include "formats/error.hpp"

namespace cv::testing {
namespace {

// The brackets keep an absent value apart from an empty one: nullopt gives "-", an empty string
// gives "[]".
std::string opt(const std::optional<std::string>& o) { return o ? "[" + *o + "]" : "-"; }

}  // namespace

std::string dump(const cv::feed_xml::FeedDocument& d) {
  std::ostringstream o;
  if (d.rss) {
    o << "rss [" << d.rss->title << "] [" << d.rss->link << "]\n";
    for (const auto& i : d.rss->items)
      o << " item " << opt(i.title) << opt(i.link) << opt(i.guid) << opt(i.author) << opt(i.pub_date)
        << opt(i.description) << opt(i.itunes_summary) << opt(i.itunes_subtitle)
        << (i.enclosure ? "{" + i.enclosure->url + "|" + i.enclosure->type + "}" : "-") << "\n";
  }
  if (d.atom) {
    auto links = [&](const std::vector<cv::feed_xml::AtomLink>& ls) {
      for (const auto& l : ls) o << "{" << l.href << "|" << l.rel << "|" << opt(l.type) << "}";
    };
    o << "atom [" << d.atom->title << "] ";
    links(d.atom->links);
    o << "\n";
    for (const auto& e : d.atom->entries) {
      o << " entry [" << e.title << "] ";
      links(e.links);
      for (const auto& a : e.authors) o << "<" << a << ">";
      o << opt(e.published) << opt(e.summary);
      // An entry without content adds nothing here, while content with neither value nor src still
      // shows as "{-|-}".
      if (e.content) o << "{" << opt(e.content->value) << "|" << opt(e.content->src) << "}";
      o << "\n";
    }
  }
  if (!d.rss && !d.atom) o << "neither\n";
  return o.str();
}

std::string outcome(cv::feed_xml::FeedDocument (*read)(std::string_view), std::string_view in) {
  try {
    return dump(read(in));
  } catch (const cv::Error& e) {
    // Only cv::Error counts as a refusal; another kind of exception passes through to the caller.
    return std::string("refused: ") + e.what() + "\n";
  }
}

}  // namespace cv::testing
