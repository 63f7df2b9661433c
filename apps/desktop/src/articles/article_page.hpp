#pragma once
// The download of an article's web page, reduced to its main content, and the test for
// "read more" endings that both the download and the feed parser run.
#include <string>
#include <string_view>
#include <utility>

namespace cv {
namespace http { class Client; }
namespace rt { class Runtime; }
}  // namespace cv

namespace cv::article {

// Largest page body accepted; a larger one is a failure, never a truncated extraction.
inline constexpr std::size_t kMaxPageBytes = 32u << 20;

// Downloads `url` (http or https only, redirects included) with the shared client, decodes the
// body by its charset, extracts the main content on the runtime's blocking pool and answers
// the content HTML. Logs a warning when the content looks truncated. Throws cv::Error with the
// user-visible text: "Invalid URL: …", "Failed to fetch: …", "Failed to fetch page: HTTP 404",
// "Failed to read response: …", "Task failed: …", or the extractor's own refusal.
std::string fetch_full_content(std::string_view url, const http::Client& client, rt::Runtime& runtime);

// The extraction itself, as run on the blocking pool: the content HTML and the URL text.
std::pair<std::string, std::string> extraction_task(std::string url, std::string page);

// True when one of the "read more" markers stands in the last 500 characters of `text`
// (compared lower-cased). Logs the marker found.
bool is_truncated(std::string_view text);

}  // namespace cv::article
