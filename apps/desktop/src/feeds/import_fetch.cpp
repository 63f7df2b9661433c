#include "feeds/import_fetch.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "formats/error.hpp"
#include "formats/time_text.hpp"
#include "logging/logging.hpp"
#include "platform/quitting.hpp"
#include "platform/shell.hpp"
#include "platform/worker_pool.hpp"

namespace cv::opml {

namespace {

std::string text_of(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

http::Request FeedFetch::probe_request() const { return rss::feed_request(item_.xml_url, rss::kFeedTimeout); }

SharedCommits::Step FeedFetch::after_probe(const http::Outcome& probe) {
  rss::FeedInfo info;
  try {
    info = rss::feed_info_of(probe, item_.xml_url);
  } catch (const std::exception& e) {
    LOG_WARN(kLogTarget, "[OPML] Failed to fetch feed info for {}: {}, using OPML title", http::redact_url(item_.xml_url),
             e.what());
    info = {};
  }
  title_ = info.title.empty() ? item_.title : info.title;
  site_url_ = item_.html_url ? *item_.html_url : info.site_url.value_or("");
  return [this](sqlite::Database& db) {
    db.execute("UPDATE feeds SET title = ?1, site_url = ?2 WHERE id = ?3", title_, site_url_, item_.id);
  };
}

http::Request FeedFetch::download_request() const { return rss::feed_request(item_.xml_url, std::nullopt); }

std::optional<SharedCommits::Step> FeedFetch::after_download(http::Outcome download) {
  std::string text;
  try {
    if (download.error) throw *download.error;
    text = rss::feed_text(*download.response, item_.xml_url);
  } catch (const http::Error& e) {
    if (e.kind() == http::ErrorKind::Body) error_ = fmt::format("Failed to read response: {}", e.what());
    else error_ = fmt::format("Failed to fetch feed: {}", e.what());
    return std::nullopt;
  }
  try {
    parsed_ = rss::parse_feed_text(text);
  } catch (const std::exception& e) {
    // A document refused as it is read is a failed fetch, like articles that cannot be stored.
    LOG_WARN(kLogTarget, "[OPML] Failed to parse articles for {}: {}", http::redact_url(item_.xml_url), e.what());
    error_ = e.what();
    return std::nullopt;
  }
  parsed_bytes_ = text.size();
  return [this](sqlite::Database& db) {
    error_.reset();
    unstored_.reset();
    std::uint64_t count = 0;
    try {
      if (parsed_) count = rss::store_feed_articles(db, item_.id, *parsed_);
    } catch (const Error& e) {
      // Articles that could not be stored are a failed fetch, not a success with the error
      // cleared.
      LOG_WARN(kLogTarget, "[OPML] Failed to parse articles for {}: {}", http::redact_url(item_.xml_url), e.what());
      error_ = e.what();
      unstored_ = e.what();
      return;
    }
    db.execute("UPDATE feeds SET last_fetched_at = ?1, last_fetch_error = NULL WHERE id = ?2",
               timetext::now_local_rfc3339(), item_.id);
    LOG_DEBUG(kLogTarget, "[OPML] Fetched feed: {} ({}), {} articles added", title_, http::redact_url(item_.xml_url),
              count);
  };
}

void FeedFetch::record_ended(std::exception_ptr thrown) {
  if (thrown) unstored_ = text_of(thrown);
}

void FeedFetch::cut_by_quitting() { error_ = rt::kQuitting; }

void FeedFetch::step_ended(std::exception_ptr thrown) {
  parsed_.reset();
  parsed_bytes_ = 0;
  if (!thrown) return;
  error_ = text_of(thrown);
  unstored_ = error_;
}

std::optional<SharedCommits::Step> FeedFetch::record_step() {
  if (!error_ || rt::quitting()) return std::nullopt;
  return [this](sqlite::Database& db) {
    rss::record_fetch_error(db, item_.id, *error_);
    LOG_WARN(kLogTarget, "[OPML] Feed {} fetch failed: {}", item_.id, *error_);
  };
}

ImportFetchOutcome FeedFetch::end() {
  // The count of ended fetches, this one included, so the page's progress advances with each feed.
  const std::size_t ended = item_.ended ? item_.ended->fetch_add(1) + 1 : 1;
  if (rt::quitting()) return {item_.title, item_.xml_url, error_};
  nlohmann::ordered_json payload = {{"title", item_.title},
                                    {"url", item_.xml_url},
                                    {"total_imported", ended},
                                    {"total_feeds", item_.total_feeds}};
  try {
    if (!state_.shell) throw Error("no application shell");
    state_.shell->emit_event("feed:imported", payload);
  } catch (const std::exception& e) {
    LOG_WARN(kLogTarget, "[OPML] Failed to emit feed:imported event: {}", e.what());
  }
  return {item_.title, item_.xml_url, error_};
}

ImportFetchOutcome import_fetch_task(AppState& state, const ImportWorkItem& item) {
  // An import's fetches are bulk: a page the user opens meanwhile goes on the wire first.
  const http::Client& client = bulk_client_of(state);
  // The database steps of an import's tasks share their commits; a task on its own takes the lock.
  auto on_db = [&](const SharedCommits::Step& step) {
    std::exception_ptr thrown;
    try {
      if (item.commits) item.commits->run(step);
      else state.db->with(step);
    } catch (...) {
      thrown = std::current_exception();
    }
    return thrown;
  };
  FeedFetch fetch(state, item);
  fetch.step_ended(on_db(fetch.after_probe(http::outcome_of(client, fetch.probe_request()))));
  if (!fetch.error()) {
    if (auto store = fetch.after_download(http::outcome_of(client, fetch.download_request())))
      fetch.step_ended(on_db(*store));
  }
  if (auto record = fetch.record_step()) {
    // An error that cannot be stored is still logged and answered.
    fetch.record_ended(on_db(*record));
  }
  return fetch.end();
}

namespace {

// What the transfer loop hands back, taken by the import's thread.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable came;
  std::deque<std::pair<std::size_t, http::Outcome>> outcomes;

  static http::Done to(const std::shared_ptr<Arrivals>& self, std::size_t index) {
    return [self, index](http::Outcome out) {
      std::lock_guard lock(self->mutex);
      self->outcomes.emplace_back(index, std::move(out));
      self->came.notify_one();
    };
  }
};

// The parsed documents one batch may hold before its steps run: a batch of large feeds is stored
// a few at a time.
constexpr std::size_t kBatchParsedBytes = 16u << 20;

}  // namespace

std::vector<FetchEnd> fetch_all(AppState& state, const std::vector<ImportWorkItem>& items) {
  // Bulk, as each feed's own fetch above.
  const http::Client& client = bulk_client_of(state);
  std::shared_ptr<SharedCommits> commits =
      items.empty() || !items.front().commits ? std::make_shared<SharedCommits>(*state.db) : items.front().commits;
  std::vector<std::unique_ptr<FeedFetch>> fetches;
  fetches.reserve(items.size());
  for (const auto& item : items) fetches.push_back(std::make_unique<FeedFetch>(state, item));
  std::vector<bool> probed(items.size(), false);
  std::vector<std::optional<ImportFetchOutcome>> ended(items.size());
  std::size_t open = items.size();

  // Shared with the loop's callbacks: they may still come should this function end by a throw.
  auto arrivals = std::make_shared<Arrivals>();
  auto start = [&](std::size_t i, http::Request req) { client.start(std::move(req), Arrivals::to(arrivals, i)); };
  for (std::size_t i = 0; i < items.size(); ++i) start(i, fetches[i]->probe_request());

  auto finish = [&](std::size_t i) {
    ended[i] = fetches[i]->end();
    --open;
  };
  // Runs the steps of the batch together, each answered to its own fetch.
  auto run_steps = [&](std::vector<SharedCommits::Step>& steps, std::vector<std::size_t>& owners) {
    if (steps.empty()) return;
    auto thrown = commits->run_all(steps);
    for (std::size_t k = 0; k < owners.size(); ++k) fetches[owners[k]]->step_ended(thrown[k]);
    steps.clear();
  };
  auto record_and_finish = [&](const std::vector<std::size_t>& failed) {
    std::vector<SharedCommits::Step> steps;
    std::vector<std::size_t> owners;
    for (std::size_t i : failed) {
      if (auto step = fetches[i]->record_step()) {
        steps.push_back(std::move(*step));
        owners.push_back(i);
      }
    }
    if (!steps.empty()) {
      auto thrown = commits->run_all(steps);
      // An error that cannot be stored is still logged and answered.
      for (std::size_t k = 0; k < owners.size(); ++k) fetches[owners[k]]->record_ended(thrown[k]);
    }
    for (std::size_t i : failed) finish(i);
  };

  while (open > 0) {
    std::deque<std::pair<std::size_t, http::Outcome>> batch;
    {
      rt::WaitingOutside outside;
      std::unique_lock lock(arrivals->mutex);
      arrivals->came.wait(lock, [&] { return !arrivals->outcomes.empty(); });
      batch.swap(arrivals->outcomes);
    }
    if (rt::quitting()) {
      // Every transfer ends at once now: the feeds are left as they were, to be fetched next time.
      for (auto& arrival : batch) {
        fetches[arrival.first]->cut_by_quitting();
        finish(arrival.first);
      }
      continue;
    }
    std::vector<SharedCommits::Step> steps;
    std::vector<std::size_t> owners;
    std::vector<std::size_t> probes, stored;
    std::size_t parsed = 0;
    // Each fetch's step goes with the batch; what it came to is looked at once the batch is stored.
    auto flush = [&] {
      run_steps(steps, owners);
      std::vector<std::size_t> failed;
      for (std::size_t i : probes) {
        if (fetches[i]->error()) failed.push_back(i);
        else start(i, fetches[i]->download_request());
      }
      for (std::size_t i : stored) {
        if (fetches[i]->error()) failed.push_back(i);
        else finish(i);
      }
      owners.clear();
      probes.clear();
      stored.clear();
      parsed = 0;
      record_and_finish(failed);
    };
    std::vector<std::size_t> unread;
    for (auto& [i, out] : batch) {
      FeedFetch& f = *fetches[i];
      if (!probed[i]) {
        probed[i] = true;
        steps.push_back(f.after_probe(out));
        owners.push_back(i);
        probes.push_back(i);
        continue;
      }
      auto store = f.after_download(std::move(out));
      if (!store) {
        unread.push_back(i);
        continue;
      }
      steps.push_back(std::move(*store));
      owners.push_back(i);
      stored.push_back(i);
      parsed += f.parsed_bytes();
      if (parsed >= kBatchParsedBytes || steps.size() >= SharedCommits::kBatch) flush();
    }
    batch.clear();
    flush();
    record_and_finish(unread);
  }

  std::vector<FetchEnd> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back({std::move(*ended[i]), fetches[i]->unstored()});
  return out;
}

}  // namespace cv::opml
