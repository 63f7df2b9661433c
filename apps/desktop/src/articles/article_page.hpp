#pragma once
// The download of an article's web page, reduced to its main content, and the test for
// "read more" endings that both the download and the feed parser run.
#include <string>
#include <string_view>
#include <utility>

#include "formats/error.hpp"

namespace cv {
namespace http { class Client; }
namespace rt { class Runtime; }
}  // namespace cv

namespace cv::article {

// Largest page body accepted; a larger one is a failure, never a truncated extraction.
inline constexpr std::size_t kMaxPageBytes = 32u << 20;

// What a download that gave no page content says of the page.
enum class PageMiss {
  // The page was never had: no connection, a name not found, a time-out, a connection cut short,
  // or a server that answered that it is failing or busy (5xx, 408, 429). Another try may get it.
  Unreached,
  // The page answered and holds no article: a refused address or redirect, another 4xx answer, a
  // body too large or in a coding that cannot be read, or a page the extractor refuses.
  Unusable,
};

class PageError : public cv::Error {
 public:
  PageError(PageMiss miss, std::string message) : cv::Error(std::move(message)), miss_(miss) {}
  PageMiss miss() const { return miss_; }

 private:
  PageMiss miss_;
};

// Downloads `url` (http or https only, redirects included) with the shared client, decodes the
// body by its charset, extracts the main content on the runtime's blocking pool and answers
// the content HTML. Logs a warning when the content looks truncated. Throws PageError with the
// user-visible text: "Invalid URL: …", "Failed to fetch: …", "Failed to fetch page: HTTP 404",
// "Failed to read response: …", "Task failed: …", or the extractor's own refusal; work cut
// short by quitting throws cv::Error with a text that ends in rt::kQuitting.
std::string fetch_full_content(std::string_view url, const http::Client& client, rt::Runtime& runtime);

// The extraction itself, as run on the blocking pool: the content HTML and the URL text.
std::pair<std::string, std::string> extraction_task(std::string url, std::string page);

// True when one of the "read more" markers stands in the last 500 characters of `text`
// (compared lower-cased). Logs the marker found.
bool is_truncated(std::string_view text);

}  // namespace cv::article
