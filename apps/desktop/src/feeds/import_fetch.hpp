#pragma once
// The fetches of an import: each added feed is probed for its own title and site, downloaded,
// and its articles stored, or its failure recorded as its fetch error.
//
// An import may add thousands of feeds, and they are fetched together: every transfer runs on the
// transfer loop, and one thread takes their outcomes as they come and does the rest, its database
// steps committed in shared batches. A feed waiting on a host that never answers then holds a
// socket, and no thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "feeds/rss.hpp"
#include "platform/http.hpp"
#include "platform/shared_commits.hpp"

namespace cv::opml {

// The import's log target, for the document's reading (opml) and the fetches alike.
inline constexpr const char* kLogTarget = "corvella::opml";

// One added feed handed to its fetch task.
struct ImportWorkItem {
  std::string title;
  std::string xml_url;
  std::optional<std::string> html_url;
  std::int64_t id = 0;
  std::size_t total_feeds = 0;
  // Shared by the tasks of one import: how many of them have ended, for the progress events.
  std::shared_ptr<std::atomic<std::size_t>> ended;
  // Shared by the tasks of one import: their database steps are committed together. Unset, a
  // task takes the lock for each step on its own.
  std::shared_ptr<SharedCommits> commits;
};

struct ImportFetchOutcome {
  std::string title;
  std::string url;
  std::optional<std::string> error;
};

// One feed's fetch, in the steps between its two downloads. The database steps it hands out refer
// to it, so it stays where it is until they have run.
class FeedFetch {
 public:
  FeedFetch(AppState& state, const ImportWorkItem& item) : state_(state), item_(item) {}

  // The probe's request, then the step that stores the title and site it settled.
  http::Request probe_request() const;
  SharedCommits::Step after_probe(const http::Outcome& probe);
  // The download's request, then the step that stores its articles; none when the download or
  // its reading failed (error() tells why).
  http::Request download_request() const;
  std::optional<SharedCommits::Step> after_download(http::Outcome download);
  // What one of the steps above threw, if anything.
  void step_ended(std::exception_ptr thrown);
  // Ends the fetch as the program quits; nothing of it is recorded.
  void cut_by_quitting();
  // The step that records the fetch error, if there is one to record. A fetch cut short by the
  // program's quitting is no failure of the feed's: it is left as it was, to be fetched next time.
  std::optional<SharedCommits::Step> record_step();
  // What the record step threw, if anything.
  void record_ended(std::exception_ptr thrown);
  // Emits "feed:imported" (unless the program is quitting: nobody is left to see it) and answers
  // the outcome.
  ImportFetchOutcome end();

  const std::optional<std::string>& error() const { return error_; }
  // Set when what the fetch came to could not be stored: its articles, or its error.
  const std::optional<std::string>& unstored() const { return unstored_; }
  // Bytes of the parsed document waiting for its step, for the size of a batch.
  std::size_t parsed_bytes() const { return parsed_bytes_; }

 private:
  AppState& state_;
  const ImportWorkItem& item_;
  std::string title_;
  std::string site_url_;
  std::optional<rss::ParsedFeed> parsed_;
  std::size_t parsed_bytes_ = 0;
  std::optional<std::string> error_;
  std::optional<std::string> unstored_;
};

struct FetchEnd {
  ImportFetchOutcome outcome;
  std::optional<std::string> unstored;  // see FeedFetch::unstored
};

// Fetches every item together; answers in item order once each has ended.
std::vector<FetchEnd> fetch_all(AppState& state, const std::vector<ImportWorkItem>& items);

}  // namespace cv::opml
