#pragma once
// The feed a web page names in its head, as browsers and feed readers find it.
#include <optional>
#include <string>
#include <string_view>

namespace cv::feeds {

// The address of the first `link` of the page's head whose `rel` words hold "alternate" (and not
// "stylesheet") or "feed", whose `type` is an RSS, Atom or RSS 1.0 one (application/rss+xml,
// application/atom+xml, application/rdf+xml; case and parameters aside) and whose `href` is not
// empty, resolved against the page's base URL (its first `base` element with an `href`, read
// against page_url, as a browser resolves the page's links), and an http or https address. A
// link in the body, or in a `template`, is not the page's. nullopt when the head names none, or
// the page cannot be read.
std::optional<std::string> feed_named_by_page(const std::string& page, const std::string& page_url);

// Whether a response is a web page: its Content-Type says HTML (text/html,
// application/xhtml+xml), or its text begins, after a byte-order mark, blanks and comments, with
// an HTML document type or an `html` tag.
bool is_web_page(const std::optional<std::string>& content_type, std::string_view text);

}  // namespace cv::feeds
