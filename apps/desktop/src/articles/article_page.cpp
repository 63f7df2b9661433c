/*
 * Fetches a page over HTTP, then extracts its main content from the decoded text on the blocking
 * pool. The address is parsed before the request, so a bad one fails without touching the network.
 * Failures leave as a PageError that tells a page not reached from one of no use, while work cut
 * short by quitting keeps its own error. The truncation test comes last, on the extracted HTML,
 * and only leads to a warning.
 */
#include "articles/article_page.hpp"

#include <exception>

#include "articles/log_target.hpp"
#include "extract/extractor.hpp"
#include "formats/error.hpp"
#include "formats/url.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/http.hpp"
#include "platform/quitting.hpp"
#include "platform/runtime.hpp"
#include "platform/user_agent.hpp"

namespace cv::article {
namespace {

constexpr const char* kTarget = kArticleLog;

url::Url parse_url(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u) {
    // The parser reports no reason of its own; name the common one.
    bool has_scheme = false;
    // Only a colon ahead of the first "/", "?" or "#" ends a scheme: "news/a:b" stops at the slash
    // and is reported as relative.
    for (char c : text) {
      if (c == ':') {
        has_scheme = true;
        break;
      }
      if (c == '/' || c == '?' || c == '#') break;
    }
    throw PageError(PageMiss::Unusable,
                    std::string("Invalid URL: ") + (has_scheme ? "invalid URL syntax" : "relative URL without a base"));
  }
  return *u;
}

// Answers that say the server could not serve the page now, rather than that there is none.
bool unreached_status(long status) { return status >= 500 || status == 408 || status == 429; }

PageMiss miss_of(const http::Error& e) {
  using http::ErrorKind;
  const bool unreached = e.kind() == ErrorKind::Connect || e.kind() == ErrorKind::Timeout || e.cut_short();
  return unreached ? PageMiss::Unreached : PageMiss::Unusable;
}

}  // namespace

// Takes owned strings and parses the address again, so the task depends on nothing of its caller.
// The address text goes back with the HTML for the caller's log.
std::pair<std::string, std::string> extraction_task(std::string url, std::string page) {
  url::Url parsed = parse_url(url);
  std::string html = extract::extract_main_content(page, parsed);
  return {std::move(html), std::move(url)};
}

std::string fetch_full_content(std::string_view url, const http::Client& client, rt::Runtime& runtime) {
  url::Url parsed = parse_url(url);
  http::Request req;
  req.url = parsed.href();
  req.headers.emplace_back("User-Agent", http::kUserAgent);
  req.max_body = kMaxPageBytes;
  http::Response resp;
  try {
    resp = client.send(req);
  } catch (const http::Error& e) {
    // An error before the response and one while reading it differ only in the message; miss_of
    // judges both alike.
    if (e.before_response()) throw PageError(miss_of(e), std::string("Failed to fetch: ") + e.what());
    throw PageError(miss_of(e), std::string("Failed to read response: ") + e.what());
  }
  // An error page is no article: storing its extraction would replace the summary for good.
  if (resp.status >= 400)
    throw PageError(unreached_status(resp.status) ? PageMiss::Unreached : PageMiss::Unusable,
                    "Failed to fetch page: HTTP " + std::to_string(resp.status));
  std::string text = resp.text();

  std::pair<std::string, std::string> result;
  try {
    result = runtime.blocking([u = std::string(url), t = std::move(text)]() mutable {
      return extraction_task(std::move(u), std::move(t));
    });
  } catch (const PageError&) {
    // PageError is itself a cv::Error, so this handler must stand first; the next one would turn
    // its PageMiss into Unusable.
    throw;
  } catch (const cv::Error& e) {
    // Quitting says nothing about the page, so this error must not become an Unusable one.
    if (rt::cut_by_quitting(e.what())) throw;
    throw PageError(PageMiss::Unusable, e.what());  // the extractor refused the page
  } catch (const std::exception& e) {
    throw PageError(PageMiss::Unusable, std::string("Task failed: ") + e.what());
  }
  if (is_truncated(result.first))
    LOG_WARN(kTarget,
             "Content appears truncated (contains 'read more' marker), may need to fetch from original URL: {}",
             result.second);
  // A member of a local pair is not moved implicitly on return; without the move the whole HTML
  // would be copied.
  return std::move(result.first);
}

bool is_truncated(std::string_view text) {
  static const char* const kMarkers[] = {
      "\xE9\x98\x85\xE8\xAF\xBB\xE5\x85\xA8\xE6\x96\x87",  // 阅读全文
      "\xE9\x98\x85\xE8\xAF\xBB\xE6\x9B\xB4\xE5\xA4\x9A",  // 阅读更多
      "\xE6\x9F\xA5\xE7\x9C\x8B\xE5\x85\xA8\xE6\x96\x87",  // 查看全文
      "read more",
      "continue reading",
      "\xE9\x98\x85\xE8\xAF\xBB\xE5\x89\xA9\xE4\xBD\x99",  // 阅读剩余
      "\xE7\x82\xB9\xE5\x87\xBB\xE9\x98\x85\xE8\xAF\xBB",  // 点击阅读
      "\xE6\x9F\xA5\xE7\x9C\x8B\xE5\xAE\x8C\xE6\x95\xB4",  // 查看完整
      "\xE6\x9F\xA5\xE7\x9C\x8B\xE5\x89\xA9\xE4\xBD\x99",  // 查看剩余
      "\xE5\xAE\x8C\xE6\x95\xB4\xE9\x98\x85\xE8\xAF\xBB",  // 完整阅读
      "\xE5\x85\xA8\xE6\x96\x87\xE9\x98\x85\xE8\xAF\xBB",  // 全文阅读
  };
  // The window: the last 500 characters.
  const std::string window = extract::lower_for_ascii_match(utf8::last_chars(text, 500));
  // The window is lower-cased, so a marker with capitals would never match. The first hit in list
  // order is logged, not the first in the text.
  for (const char* m : kMarkers) {
    if (window.find(m) != std::string::npos) {
      LOG_WARN(kTarget, "Truncation marker found: '{}'", m);
      return true;
    }
  }
  return false;
}

}  // namespace cv::article
