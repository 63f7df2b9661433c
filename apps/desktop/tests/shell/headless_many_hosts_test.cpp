// The real program against a subscription list of real size: thousands of feeds, each on a host
// of its own, healthy, slow, silent, huge or redirecting without end, and names that never
// resolve. Every feed of an import ends fetched or with its error recorded, the page's commands
// answer while thousands of transfers wait, memory stays bounded, and the program still quits
// by its clean path, with a whole heap.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feeds/rss.hpp"
#include "platform/sqlite.hpp"
#include "support/ai_state.hpp"
#include "support/clean_quit.hpp"
#include "support/compressed.hpp"
#include "support/event_stream.hpp"
#include "support/fake_chat_server.hpp"
#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"
#include "support/many_hosts.hpp"
#include "support/sanitized.hpp"
#include "support/scoped_env.hpp"
#include "support/unread_call.hpp"
#include "support/wait_until.hpp"

namespace {

using cv::testing::EventStream;
using cv::testing::HeadlessOptions;
using cv::testing::HeadlessProcess;
using cv::testing::HostKind;
using cv::testing::ManyHosts;
using cv::testing::UnreadCall;
using cv::testing::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program promises to end within 2 s of the signal, whatever runs. What tells the fault is
// the way it ends: the clean path means its work ended within the quit wait (1.2 s). The bound on
// the time leaves room beyond that for a loaded machine and for the sanitizers, under which the
// teardown of a thousand threads alone takes seconds.
constexpr auto kQuitLimit = 10s;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

HeadlessOptions kept_errors() {
  HeadlessOptions options;
  options.keep_errors = true;
  return options;
}

std::string ending_of(HeadlessProcess& app) {
  if (app.alive()) return "still running";
  const int status = app.exit_status();
  if (WIFSIGNALED(status)) return fmt::format("ended by signal {}", WTERMSIG(status));
  return fmt::format("exited with {}", WEXITSTATUS(status));
}

std::string tail_of(const std::string& text, std::size_t bytes = 3000) {
  return text.substr(text.size() - std::min(text.size(), bytes));
}

// The start-up job (a refresh of every feed, 2 s after the start) has run on the feeds there
// were then: it would otherwise refresh the feeds an import has just added, alongside it.
bool start_up_job_done(const HeadlessProcess& app) {
  return wait_until(
      [&] {
        const std::string console = app.console();
        return console.find("Startup feed sync completed") != std::string::npos ||
               console.find("Startup feed sync failed") != std::string::npos;
      },
      30s);
}

struct Imported {
  std::optional<json> reply;  // none: no answer within the limit
  double seconds = 0;
};

// One import_opml call, waited for up to the limit.
Imported import(const HeadlessProcess& app, const std::string& opml, std::chrono::seconds limit) {
  auto client = app.client();
  client.set_read_timeout(limit);
  const auto asked = Clock::now();
  auto r = client.Post("/invoke/import_opml", json{{"input", {{"content", opml}}}}.dump(), "application/json");
  Imported out;
  out.seconds = seconds_since(asked);
  if (r && r->status == 200) out.reply = json::parse(r->body);
  return out;
}

// How a compression bomb's fetch must end: refused at a feed's cap. Anything else (no error, a
// decoder's refusal, a time-out) is a fault: the programs that fetch bombs run with a download
// time-out (long_downloads) far beyond what decoding one to the cap takes on a busy machine, so a
// time-out would mean that the cap no longer ended it.
bool refused_as_a_bomb(const json& error) {
  if (!error.is_string()) return false;
  return error.get_ref<const std::string&>().find("response body exceeds the limit of") != std::string::npos;
}

// The options of a program whose bulk downloads must end by something else than their time-out
// (a feed's cap, a peer let go): a time-out of 200 s, inside the 240 s the tests wait for an
// import.
HeadlessOptions long_downloads() {
  HeadlessOptions options = kept_errors();
  options.env.emplace_back("CORVELLA_TEST_BULK_TIMEOUT_MS", "200000");
  return options;
}

// Every feed, a page of the list at a time.
std::vector<json> all_feeds(const HeadlessProcess& app) {
  std::vector<json> feeds;
  for (int offset = 0; offset < 20000; offset += 1000) {
    auto r = app.invoke("get_feeds", json{{"input", {{"limit", 1000}, {"offset", offset}}}}.dump());
    if (!r || r->status != 200) {
      ADD_FAILURE() << "get_feeds did not answer";
      break;
    }
    auto page = json::parse(r->body);
    for (auto& f : page) feeds.push_back(std::move(f));
    if (page.size() < 1000) break;
  }
  return feeds;
}

// How the feeds of an import ended: fetched whole (all their articles, no error), failed (an
// error recorded), short (fetched, no error, but not all their articles) or lost (neither
// fetched nor failed: the import dropped them without a word).
struct Tally {
  std::size_t fetched = 0, failed = 0, short_of_articles = 0, lost = 0;
  std::string first_failed, first_lost, first_short;
};

Tally tally(const std::vector<json>& feeds, std::size_t articles) {
  Tally t;
  for (const auto& f : feeds) {
    if (!f["last_fetch_error"].is_null()) {
      if (t.failed++ == 0) t.first_failed = f.dump();
    } else if (f["last_fetched_at"].is_null()) {
      if (t.lost++ == 0) t.first_lost = f.dump();
    } else if (f["unread_count"] != articles) {
      if (t.short_of_articles++ == 0) t.first_short = f.dump();
    } else {
      ++t.fetched;
    }
  }
  return t;
}

// Waits until an import has put on the wire all it will before other calls come: a connection to
// every one of the hosts, or as many as the program lets it have at once. False when the count
// never settled within the limit.
bool import_under_way(const ManyHosts& hosts, std::size_t from, std::size_t count, std::size_t& open,
                      std::chrono::milliseconds limit = 30s) {
  open = 0;
  auto last_growth = Clock::now();
  return wait_until(
      [&] {
        const std::size_t now = hosts.open(from, count);
        if (now != open) last_growth = Clock::now();
        open = now;
        return now >= count || (now > 0 && Clock::now() - last_growth > 1s);
      },
      limit);
}

void print_tally(const char* what, const Tally& t) {
  std::fprintf(stderr, "  %s: feeds %zu fetched, %zu failed, %zu short of articles, %zu lost\n", what, t.fetched,
               t.failed, t.short_of_articles, t.lost);
}

TEST(HeadlessManyHosts, AnImportOfThousandsOfHostsEndsEachFeedAndQuitsCleanly) {
  struct Case {
    const char* what;
    HostKind kind;
    std::size_t hosts;
    std::optional<std::pair<rlim_t, rlim_t>> open_files;
    bool fetched;  // each feed ends fetched with its articles, else with its error recorded
  } cases[] = {
      {"2,000 healthy hosts", HostKind::Healthy, 2000, std::nullopt, true},
      {"1,000 hosts redirecting in a ring", HostKind::Redirect, 1000, std::nullopt, false},
      // Fewer descriptors than feeds, with no room to raise the limit: the program must keep
      // its sockets inside it and fetch the rest as others end.
      {"1,500 slow hosts, 1,024 descriptors", HostKind::Slow, 1500, std::make_pair(rlim_t{1024}, rlim_t{1024}), true},
  };
  for (const auto& c : cases) {
    ManyHosts hosts(c.kind, c.hosts);
    HeadlessOptions options = kept_errors();
    options.open_files = c.open_files;
    HeadlessProcess app(options);
    ASSERT_TRUE(start_up_job_done(app)) << c.what;
    EventStream events(app);
    ASSERT_TRUE(events.subscribed()) << c.what;

    const Imported imported = import(app, hosts.opml(0, c.hosts), 120s);
    std::fprintf(stderr, "  %s: import %s after %.1f s; the hosts had %zu requests, sent %zu answers\n", c.what,
                 imported.reply ? "answered" : "not answered", imported.seconds, hosts.requests(), hosts.answers());
    if (!imported.reply) {
      ADD_FAILURE() << c.what << ": no answer to the import (program " << ending_of(app) << ")\n"
                    << tail_of(app.errors());
    } else {
      const json& reply = *imported.reply;
      EXPECT_EQ(reply["added"].size(), c.hosts) << c.what;
      EXPECT_EQ(reply["failed"], json::array()) << c.what;
      EXPECT_EQ(reply["skipped"], json::array()) << c.what;

      const auto feeds = all_feeds(app);
      EXPECT_EQ(feeds.size(), c.hosts) << c.what;
      const Tally t = tally(feeds, ManyHosts::kFeedItems);
      print_tally(c.what, t);
      EXPECT_EQ(c.fetched ? t.fetched : t.failed, c.hosts)
          << c.what << (c.fetched ? ": failed as " + t.first_failed : "");
      EXPECT_EQ(t.lost, 0u) << c.what << ": feeds with neither articles nor an error, as " << t.first_lost;
      EXPECT_EQ(t.short_of_articles, 0u) << c.what << ": as " << t.first_short;

      // The page's progress reaches "N of N", one event per feed.
      std::vector<json> ended;
      wait_until(
          [&] {
            ended = events.payloads("feed:imported");
            return ended.size() >= c.hosts;
          },
          10s);
      EXPECT_EQ(ended.size(), c.hosts) << c.what;
      std::size_t most = 0;
      for (const auto& p : ended) {
        most = std::max(most, p.value("total_imported", std::size_t{0}));
        EXPECT_EQ(p["total_feeds"], c.hosts) << c.what;
      }
      EXPECT_EQ(most, c.hosts) << c.what;
    }
    cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, c.what);
  }
}

// Feeds of about 16 MB each, all answering at once: every one is stored whole, and what the
// program holds at its peak stays within bounds (bodies and their parse are not all held at once).
// The size is that of a long full-text feed, within the 32 MB a feed may have, and past the 10 MB
// that libxml2 reads without its option for huge documents.
TEST(HeadlessManyHosts, SixtyLargeFeedsAtOnceAreStoredWithinBoundedMemory) {
  // A sixth as many under the sanitizers, where every byte through the instrumented code costs
  // many times as much and the bound on memory is not checked.
  constexpr std::size_t kFeeds = cv::testing::kSanitized ? 10 : 60;
  constexpr std::uint64_t kPeakBound = 1536ull << 20;
  ManyHosts hosts(HostKind::Large, kFeeds);
  HeadlessProcess app(kept_errors());
  ASSERT_TRUE(start_up_job_done(app));
  const Imported imported = import(app, hosts.opml(0, kFeeds), 240s);
  const std::uint64_t peak = app.peak_resident_bytes();
  std::fprintf(stderr, "  %zu feeds of %.1f MB: import %s after %.1f s, peak resident %llu MiB\n", kFeeds,
               hosts.large_body_bytes(0) / 1e6, imported.reply ? "answered" : "not answered", imported.seconds,
               static_cast<unsigned long long>(peak >> 20));
  if (!imported.reply) {
    ADD_FAILURE() << "no answer to the import (program " << ending_of(app) << ")\n" << tail_of(app.errors());
  } else {
    EXPECT_EQ((*imported.reply)["added"].size(), kFeeds);
    const Tally t = tally(all_feeds(app), ManyHosts::kLargeItems);
    print_tally("large feeds", t);
    EXPECT_EQ(t.fetched, kFeeds) << "failed as " << t.first_failed << "\nshort as " << t.first_short << "\nlost as "
                                 << t.first_lost;
    if (!cv::testing::kSanitized) {
      EXPECT_LT(peak, kPeakBound) << "peak resident " << (peak >> 20) << " MiB";
    }
  }
  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "after the large feeds");
}

// Feeds whose bodies decode to a gigabyte each, gzip, deflate, br and zstd, hundreds at once: each is
// refused at a feed's cap with its error stored, and what the program holds does not grow with
// their number. A transfer paused for room holds one read of raw bytes, not the megabytes that
// read decodes to, so the peak stays near that of the room for bodies. Among them, large feeds
// sent gzip-compressed pause for the room the bombs fill and go on where they stopped: each is
// stored whole. The same holds while an AI run of the user's waits on a silent service all along,
// and the bombs decode a little at a time so as not to hold it up.
TEST(HeadlessManyHosts, CompressionBombsAreRefusedWithinBoundedMemory) {
  constexpr std::size_t kBombs = cv::testing::kSanitized ? 20 : 100, kLarge = cv::testing::kSanitized ? 2 : 10;
  constexpr std::uint64_t kPeakBound = 700ull << 20;
  std::vector<HostKind> kinds;
  for (std::size_t n = 0; n < kBombs; ++n) {
    constexpr HostKind kBombKinds[] = {HostKind::GzipBomb, HostKind::DeflateBomb, HostKind::BrBomb, HostKind::ZstdBomb};
    kinds.push_back(kBombKinds[n % 4]);
    if (n % (kBombs / kLarge) == kBombs / kLarge / 2) kinds.push_back(HostKind::LargeGzip);
  }
  const std::size_t listed = kinds.size();
  kinds.push_back(HostKind::Silent);  // the AI service, after the import's hosts
  for (const bool user_waits : {false, true}) {
    const char* const round = user_waits ? "while the user's AI run waits" : "alone";
    ManyHosts hosts(kinds);
    cv::testing::ScopedEnv ai_base("CORVELLA_AI_BASE_URL", hosts.base(listed));
    HeadlessProcess app(long_downloads());
    ASSERT_TRUE(start_up_job_done(app)) << round;
    std::atomic<bool> imported_yet{false};
    std::thread asking;
    if (user_waits) {
      json settings = {{"settings", cv::testing::ai_settings_json(true, cv::testing::kAiKey)}};
      auto set = app.invoke("update_ai_settings", settings.dump());
      ASSERT_TRUE(set && set->status == 200);
      // One run after another, each waiting out its time-out, until the import has answered.
      asking = std::thread([&] {
        const json body = {{"params", {{"task", "summarize"}, {"content", "The harbour wall " + std::string(300, 'x')}}}};
        while (!imported_yet.load()) {
          auto client = app.client();
          client.set_read_timeout(150s);
          client.Post("/invoke/run_ai", body.dump(), "application/json");
        }
      });
      std::this_thread::sleep_for(200ms);
    }
    const Imported imported = import(app, hosts.opml(0, listed), 240s);
    imported_yet.store(true);
    const std::uint64_t peak = app.peak_resident_bytes();
    std::fprintf(stderr, "  %zu bombs, %zu large gzip feeds, %s: import %s after %.1f s, peak resident %llu MiB\n",
                 kBombs, kLarge, round, imported.reply ? "answered" : "not answered", imported.seconds,
                 static_cast<unsigned long long>(peak >> 20));
    if (!imported.reply) {
      ADD_FAILURE() << round << ": no answer to the import (program " << ending_of(app) << ")\n"
                    << tail_of(app.errors());
    } else {
      EXPECT_EQ((*imported.reply)["added"].size(), listed) << round;
      EXPECT_EQ((*imported.reply)["failed"], json::array()) << round;
      std::vector<json> bombs, large;
      for (auto& f : all_feeds(app)) {
        const std::string url = f["url"].get<std::string>();
        std::size_t host = 0;
        while (host < listed && hosts.feed_url(host) != url) ++host;
        (host < listed && kinds[host] == HostKind::LargeGzip ? large : bombs).push_back(std::move(f));
      }
      std::size_t refused = 0;
      std::string other;
      for (const auto& f : bombs) {
        const auto& error = f["last_fetch_error"];
        if (refused_as_a_bomb(error))
          ++refused;
        else if (other.empty())
          other = f.dump();
      }
      EXPECT_EQ(refused, kBombs) << round << ": as " << other;
      const Tally t = tally(large, ManyHosts::kLargeItems);
      print_tally("large gzip feeds", t);
      EXPECT_EQ(t.fetched, kLarge) << round << ": failed as " << t.first_failed << "\nshort as " << t.first_short
                                   << "\nlost as " << t.first_lost;
      if (!cv::testing::kSanitized) {
        EXPECT_LT(peak, kPeakBound) << round << ": peak resident " << (peak >> 20) << " MiB";
      }
    }
    cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, round);
    if (asking.joinable()) asking.join();
  }
}

// A feed whose one article carries images at the given addresses.
void serve_article_with_images(cv::testing::LoopbackServer& site, const std::vector<std::string>& images) {
  std::string html = "<p>Pictures of the day.</p>";
  for (const auto& src : images) html += "<img src=\"" + src + "\">";
  std::string escaped;
  for (char c : html) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  site.server.Get("/feed.xml", [&site, escaped](const httplib::Request&, httplib::Response& res) {
    res.set_content("<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel>"
                    "<title>Pictures</title><link>" + site.url("/") + "</link><item><title>Pictures</title><link>" +
                        site.url("/post") + "</link><guid>p1</guid><content:encoded>" + escaped +
                        "</content:encoded></item></channel></rss>",
                    "application/rss+xml");
  });
}

// Subscribes to the site's feed and opens its one article, which puts its images on record;
// answers the article's id.
std::string open_the_article(const HeadlessProcess& app, const cv::testing::LoopbackServer& site) {
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.url("/feed.xml")}}}}.dump());
  if (!added || added->status != 200) return {};
  auto listed = app.invoke("get_articles", R"({"input":{}})");
  if (!listed || listed->status != 200) return {};
  auto articles = json::parse(listed->body);
  if (articles.size() != 1) return {};
  const json id = articles[0]["id"];
  const std::string text = id.is_string() ? id.get<std::string>() : std::to_string(id.get<std::int64_t>());
  auto opened = app.invoke("get_article", json{{"id", text}}.dump());
  return opened && opened->status == 200 ? text : std::string();
}

// A signed-in account with its device, as a login leaves it: a sync then goes to the network.
void sign_in(const HeadlessProcess& app) {
  auto db = cv::sqlite::Database::open(app.xdg.data_dir() / "sqlite.db");
  const std::pair<const char*, const char*> rows[] = {
      {"access_token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjEwMDF9.sig"},
      {"refresh_token", "refresh-1001"},
      {"device_id", "501"},
      {"machine_id", "17"},
      {"sync_enabled", "true"},
  };
  for (const auto& [key, value] : rows)
    db.execute("INSERT INTO sync_config (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2", key,
               value);
}

// An import of thousands of silent hosts, AI runs on a silent service, syncs with a silent
// server and image downloads from silent hosts, all at once: the page's other commands still
// answer at once, the signal still ends it all by the clean path, and the feeds the quit cut
// are left as they were.
TEST(HeadlessManyHosts, CommandsAnswerWhileThousandsOfTransfersWaitOnSilentPeers) {
  constexpr std::size_t kImported = 2000, kAiRuns = 50, kSyncs = 10, kImages = 50;
  // Hosts [0, 2000) are the import's, then the AI service, the sync server and the images'.
  ManyHosts hosts(HostKind::Silent, kImported + 2 + kImages);
  const std::size_t ai_host = kImported, sync_host = kImported + 1, first_image = kImported + 2;
  cv::testing::ScopedEnv ai_base("CORVELLA_AI_BASE_URL", hosts.base(ai_host));
  std::vector<std::string> images;
  for (std::size_t i = 0; i < kImages; ++i)
    images.push_back(hosts.base(first_image + i) + fmt::format("/img/{}.png", i));
  cv::testing::LoopbackServer site;
  serve_article_with_images(site, images);
  site.start();

  HeadlessProcess app(kept_errors());
  json settings = {{"settings", cv::testing::ai_settings_json(true, cv::testing::kAiKey)}};
  auto set = app.invoke("update_ai_settings", settings.dump());
  ASSERT_TRUE(set && set->status == 200);
  auto server = app.invoke("set_server_url", json{{"serverUrl", hosts.base(sync_host)}}.dump());
  ASSERT_TRUE(server && server->status == 200);
  const std::string article = open_the_article(app, site);
  ASSERT_FALSE(article.empty()) << "the article with its images could not be opened";
  app.stop();
  sign_in(app);
  app.start();
  ASSERT_TRUE(start_up_job_done(app));

  std::vector<std::thread> load;
  auto call = [&](const std::string& command, json body) {
    load.emplace_back([&app, command, body = body.dump()] {
      auto client = app.client();
      client.set_read_timeout(90s);
      client.Post("/invoke/" + command, body, "application/json");
    });
  };
  call("import_opml", json{{"input", {{"content", hosts.opml(0, kImported)}}}});
  std::size_t importing = 0;
  const bool import_settled = import_under_way(hosts, 0, kImported, importing);
  EXPECT_TRUE(import_settled) << "the import's fetches never settled: " << importing << " connections";
  // The calls come all at once, as the page fires them (a logo refresh for every feed of a long
  // list), and the page's own command goes with them: each one answers at once, however many
  // came first. A connection that found the bridge's listening queue full was tried again by its
  // client only a second later.
  std::mutex probed_mutex;
  std::vector<double> burst_waits;
  std::size_t burst_unanswered = 0;
  std::vector<std::thread> probes;
  auto probe = [&] {
    probes.emplace_back([&] {
      auto client = app.client();
      client.set_read_timeout(10s);
      const auto asked = Clock::now();
      auto status = client.Post("/invoke/get_login_status", "{}", "application/json");
      const double took = seconds_since(asked);
      std::lock_guard lock(probed_mutex);
      burst_waits.push_back(took);
      if (!status || status->status != 200) ++burst_unanswered;
    });
  };
  for (std::size_t i = 0; i < std::max({kAiRuns, kSyncs, kImages}); ++i) {
    if (i < kAiRuns)
      call("run_ai",
           {{"params", {{"task", "summarize"}, {"content", fmt::format("Article {} {}", i, std::string(200, 'x'))}}}});
    if (i < kSyncs) call("perform_sync", json::object());
    if (i < kImages) call("download_article_image", {{"articleId", article}, {"imageUrl", images[i]}});
    if (i % 5 == 4) probe();
  }
  for (auto& t : probes) t.join();
  std::sort(burst_waits.begin(), burst_waits.end());
  std::fprintf(stderr, "  %zu login-status probes in the burst: median %.3f s, worst %.3f s, %zu unanswered\n",
               burst_waits.size(), burst_waits[burst_waits.size() / 2], burst_waits.back(), burst_unanswered);
  // A probe that waited behind the waiting work would have waited for its time-outs, the
  // shortest of which (an image's) is 15 s: a third of that tells the two apart on any machine.
  constexpr double kWaitedBehind = 15.0 / 3;
  EXPECT_EQ(burst_unanswered, 0u);
  EXPECT_LT(burst_waits.back(), kWaitedBehind) << "a probe in the burst waited " << burst_waits.back() << " s";
  const bool all_waiting = wait_until(
      [&] {
        return hosts.open(ai_host, 1) >= kAiRuns && hosts.open(sync_host, 1) >= kSyncs &&
               hosts.open(first_image, kImages) >= kImages;
      },
      15s);  // well inside the calls' own time-outs, the first of which (an image's) is 15 s
  std::fprintf(stderr, "  waiting on silent peers: import %zu, AI %zu, sync %zu, images %zu connections\n",
               hosts.open(0, kImported), hosts.open(ai_host, 1), hosts.open(sync_host, 1),
               hosts.open(first_image, kImages));
  EXPECT_TRUE(all_waiting) << "not every call reached its peer";

  // Idle, the login status answers in milliseconds; behind the waiting work it took the 30 s of
  // a transfer's time-out.
  auto probe_client = app.client();
  probe_client.set_read_timeout(5s);
  std::vector<double> waits;
  std::size_t unanswered = 0;
  const auto probing = Clock::now();
  while (Clock::now() - probing < 20s) {
    const auto asked = Clock::now();
    auto status = probe_client.Post("/invoke/get_login_status", "{}", "application/json");
    waits.push_back(seconds_since(asked));
    if (!status || status->status != 200) ++unanswered;
    std::this_thread::sleep_for(200ms);
  }
  std::sort(waits.begin(), waits.end());
  std::fprintf(stderr, "  %zu login-status probes: median %.3f s, worst %.3f s, %zu unanswered\n", waits.size(),
               waits[waits.size() / 2], waits.back(), unanswered);
  EXPECT_EQ(unanswered, 0u);
  EXPECT_LT(waits.back(), kWaitedBehind) << "a probe waited " << waits.back() << " s";

  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "quit with thousands of transfers waiting");
  for (auto& t : load) t.join();

  // The quit is no failure of the feeds it cut: they are left as they were, for the next refresh.
  app.start();
  std::size_t cut = 0;
  std::string first;
  for (const auto& f : all_feeds(app)) {
    const auto& error = f["last_fetch_error"];
    if (error.is_string() && error.get<std::string>().find("the program is quitting") != std::string::npos &&
        cut++ == 0)
      first = f.dump();
  }
  std::fprintf(stderr, "  after the restart: %zu feeds with the quit as their error\n", cut);
  EXPECT_EQ(cut, 0u) << "as " << first;
}

// A site with a feed whose one article is a short note, so that opening it fetches its page, and
// a second feed to subscribe to.
void serve_site(cv::testing::LoopbackServer& site) {
  auto feed = [&site](const std::string& title, const std::string& post) {
    return "<rss version=\"2.0\"><channel><title>" + title + "</title><link>" + site.url("/") +
           "</link><item><title>" + title + " post</title><link>" + site.url(post) + "</link><guid>" + post +
           "</guid><description>A short note.</description></item></channel></rss>";
  };
  site.server.Get("/feed.xml", [feed](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed("Notes", "/post"), "application/rss+xml");
  });
  site.server.Get("/other.xml", [feed](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed("Other notes", "/other-post"), "application/rss+xml");
  });
  site.server.Get("/post", [](const httplib::Request&, httplib::Response& res) {
    std::string page = "<html><head><title>The harbour wall</title></head><body><article><h1>The harbour wall</h1>";
    for (int i = 0; i < 12; ++i)
      page += "<p>The committee heard the engineers on the sea wall, and the questions ran late into the night.</p>";
    res.set_content(page + "<p>Fetched page marker.</p></article></body></html>", "text/html");
  });
  site.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Notes</title></head><body></body></html>", "text/html");
  });
}

// While an import holds the wire with hosts that never answer, or the body room with bodies that
// never end, what the user asks for goes ahead of it: subscribing to a healthy feed, opening an
// article whose page is fetched, and an AI summary each answer while the import is still under
// way. Before, they waited for the import's turn: minutes behind silent hosts, many seconds
// behind endless bodies. The import's first hosts answer only when the test lets them, so that
// it is under way for as long as the test looks.
TEST(HeadlessManyHosts, TheUsersOwnTransfersGoAheadOfAnImport) {
  constexpr std::size_t kSilent = 1000, kHealthy = 400, kEndless = 80;
  std::vector<HostKind> mixed;
  for (std::size_t n = 0; n < kHealthy + kEndless; ++n) {
    // Bodies that never end and bodies that decode to a gigabyte, in turn.
    constexpr HostKind kOverlong[] = {HostKind::Endless, HostKind::GzipBomb, HostKind::DeflateBomb};
    mixed.push_back(n % 6 == 5 ? kOverlong[n / 6 % 3] : HostKind::Healthy);
  }
  // A subscription list as it comes: healthy hosts, silent ones and compression bombs, and
  // names whose lookup stalls.
  constexpr std::size_t kListed = 1500, kStalledNames = 500;
  std::vector<HostKind> listed;
  for (std::size_t n = 0; n < kListed; ++n) {
    constexpr HostKind kRound[] = {HostKind::Healthy, HostKind::Silent, HostKind::Healthy, HostKind::GzipBomb,
                                   HostKind::Silent, HostKind::DeflateBomb};
    listed.push_back(kRound[n % 6]);
  }
  struct Case {
    const char* what;
    std::vector<HostKind> kinds;
    std::optional<std::pair<rlim_t, rlim_t>> open_files;
    std::size_t stalled_names = 0;
  } cases[] = {
      {"an import of 1,000 silent hosts, 1,024 descriptors", std::vector<HostKind>(kSilent, HostKind::Silent),
       std::make_pair(rlim_t{1024}, rlim_t{1024})},
      {"an import of 400 healthy hosts and 80 endless and bomb bodies", mixed, std::nullopt},
      {"an import of 1,500 mixed hosts and 500 stalled names, 1,024 descriptors", listed,
       std::make_pair(rlim_t{1024}, rlim_t{1024}), kStalledNames},
  };
  // The import's slots come free only as its transfers end, by their time-outs for the most part
  // (5 s for a silent host's details, 30 s for an endless body): a step that waited for the
  // import's turn waits round after round of them, a minute and more. One that answers within two
  // of the shortest went ahead, however busy the machine.
  const double bound = 2 * std::chrono::duration<double>(cv::rss::kFeedTimeout).count();
  constexpr std::size_t kHeld = 8;
  for (const auto& c : cases) {
    std::vector<HostKind> kinds(kHeld, HostKind::Held);
    kinds.insert(kinds.end(), c.kinds.begin(), c.kinds.end());
    ManyHosts hosts(kinds);
    cv::testing::LoopbackServer site;
    serve_site(site);
    site.start();
    cv::testing::FakeChatServer chat;
    chat.push({200, cv::testing::chat_reply(R"({"summary":"The wall holds.","keyPoints":["a"]})")});
    cv::testing::ScopedEnv ai_base("CORVELLA_AI_BASE_URL", chat.base());
    HeadlessOptions options = kept_errors();
    options.open_files = c.open_files;
    if (c.stalled_names > 0) options.env.emplace_back("LD_PRELOAD", CORVELLA_STALLING_RESOLVER);
    HeadlessProcess app(options);
    ASSERT_TRUE(start_up_job_done(app)) << c.what;
    json settings = {{"settings", cv::testing::ai_settings_json(true, cv::testing::kAiKey)}};
    auto set = app.invoke("update_ai_settings", settings.dump());
    ASSERT_TRUE(set && set->status == 200) << c.what;
    auto added = app.invoke("add_feed", json{{"input", {{"url", site.url("/feed.xml")}}}}.dump());
    ASSERT_TRUE(added && added->status == 200) << c.what;
    auto listed = app.invoke("get_articles", R"({"input":{}})");
    ASSERT_TRUE(listed && listed->status == 200) << c.what;
    const json article = json::parse(listed->body).at(0)["id"];

    std::string list = hosts.opml(0, hosts.size());
    if (c.stalled_names > 0) {
      std::string names;
      for (std::size_t n = 0; n < c.stalled_names; ++n)
        names += fmt::format("<outline type=\"rss\" text=\"Stalled {0}\" xmlUrl=\"http://feed-{0}.stall.test/feed.xml\"/>", n);
      list.insert(list.rfind("</body>"), names);
    }
    std::atomic<bool> imported{false};
    std::thread importing([&] {
      import(app, list, 120s);
      imported = true;
    });
    // The held hosts head the list, so they are asked first; each holds its request until the
    // feed's own time-out, so they are looked for before the rest of the import is waited on.
    // A held feed's details request (looked for from the import's start) waits out its 5 s
    // time-out, then the feed's download the bulk client's 30 s: from the first request seen
    // waiting, the import stays under way for at least those 30 s, a bound of the program's that
    // load only lengthens. The waits before the steps are kept short enough that every step
    // answering within the bound does so inside them.
    EXPECT_TRUE(wait_until([&] { return hosts.held() > 0; }, 60s)) << c.what << ": the held hosts were never asked";
    // Connections still growing when the wait gives up (a slow or sanitized build) show the
    // import under way as well as settled ones do: only none is a failure.
    std::size_t open = 0;
    constexpr auto kSettle = 12s;  // with the second below and a step's bound, well inside the 30 s
    import_under_way(hosts, 0, hosts.size(), open, kSettle);
    EXPECT_GT(open, 0u) << c.what << ": no connection of the import";
    std::this_thread::sleep_for(1s);  // the endless bodies fill what room they are given

    struct Step {
      const char* what;
      std::string command;
      json body;
      const char* shows;  // in the answer
    } steps[] = {
        {"add_feed", "add_feed", {{"input", {{"url", site.url("/other.xml")}}}}, "Other notes"},
        {"get_article", "get_article", {{"id", article}}, "Fetched page marker"},
        {"run_ai", "run_ai", {{"params", {{"task", "summarize"}, {"content", "The harbour wall " + std::string(300, 'x')}}}},
         "The wall holds."},
    };
    // All at once, each timed on its own.
    std::vector<std::thread> asking;
    for (const auto& step : steps) {
      asking.emplace_back([&app, &c, &step, &imported, bound] {
        auto client = app.client();
        client.set_read_timeout(150s);
        const auto asked = Clock::now();
        auto r = client.Post("/invoke/" + step.command, step.body.dump(), "application/json");
        const double took = seconds_since(asked);
        const bool import_under_way = !imported;
        std::fprintf(stderr, "  %s: %s answered in %.3f s\n", c.what, step.what, took);
        EXPECT_TRUE(r && r->status == 200 && r->body.find(step.shows) != std::string::npos)
            << c.what << ": " << step.what << " answered " << (r ? r->body.substr(0, 300) : std::string("nothing"));
        EXPECT_TRUE(import_under_way) << c.what << ": " << step.what << " answered after the import";
        EXPECT_LT(took, bound) << c.what << ": " << step.what;
      });
    }
    for (auto& t : asking) t.join();
    hosts.release();
    cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, c.what);
    importing.join();
  }
}

// Bodies whose coding asks for the widest window an HTTP client allows (16 MiB for brotli, 8 MiB
// for zstd), alone or coded five times over, by the hundred in one import: what their decoders
// hold is counted in the room for bodies, so the program's peak stays near that of the room
// rather than growing with their number, and each is refused at a feed's cap. Meanwhile the
// decoding of a chain of five codings is charged for the work of every stage, so the user's
// subscription to a healthy feed is fetched beside it rather than timed out behind it.
TEST(HeadlessManyHosts, WideWindowsAndChainsAreDecodedWithinTheRoomBesideTheUsersFeed) {
  constexpr std::size_t kPerKind = cv::testing::kSanitized ? 5 : 25;
  constexpr std::uint64_t kPeakBound = 700ull << 20;
  constexpr HostKind kKinds[] = {HostKind::ZstdChainBomb, HostKind::WideBrBomb, HostKind::WideZstdBomb,
                                 HostKind::BrChainBomb};
  // Held hosts head the import and answer only once the user's feed is in: the import is under
  // way while it is asked for, however fast the bombs go.
  constexpr std::size_t kHeld = 4;
  std::vector<HostKind> kinds(kHeld, HostKind::Held);
  for (std::size_t n = 0; n < kPerKind * std::size(kKinds); ++n) kinds.push_back(kKinds[n % std::size(kKinds)]);
  const std::size_t bombs = kinds.size() - kHeld;
  ManyHosts hosts(kinds);
  cv::testing::LoopbackServer site;
  serve_site(site);
  site.start();
  HeadlessProcess app(long_downloads());
  ASSERT_TRUE(start_up_job_done(app));

  std::optional<Imported> imported;
  std::atomic<bool> import_ended{false};
  std::thread importing([&] {
    imported = import(app, hosts.opml(0, hosts.size()), 240s);
    import_ended.store(true);
  });
  // A held feed's details wait out their 5 s time-out, then its download the bulk client's 200 s:
  // the import stays under way for at least 205 s from its first requests, a bound of the
  // program's that load only lengthens. The waits before the user's feed is asked for are kept
  // well inside it, and the held hosts are seen waiting as it is asked for.
  std::size_t open = 0;
  EXPECT_TRUE(import_under_way(hosts, 0, hosts.size(), open, 15s)) << open << " connections";
  EXPECT_TRUE(wait_until([&] { return hosts.held() > 0; }, 15s)) << "the held hosts were never asked";
  // What the subscription shows is the outcome: behind decode steps that hold the loop for
  // seconds, its fetch timed out.
  const auto asked = Clock::now();
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.url("/feed.xml")}}}}.dump());
  const double took = seconds_since(asked);
  const bool import_still_running = !import_ended.load();
  std::fprintf(stderr, "  add_feed beside %zu bombs answered in %.3f s%s\n", bombs, took,
               import_still_running ? ", the import still running" : "");
  EXPECT_TRUE(added && added->status == 200 && added->body.find("Notes") != std::string::npos)
      << "add_feed answered " << (added ? added->body.substr(0, 300) : std::string("nothing"));
  EXPECT_TRUE(import_still_running) << "the import ended before the user's feed was asked for";
  hosts.release();
  importing.join();

  const std::uint64_t peak = app.peak_resident_bytes();
  std::fprintf(stderr, "  %zu bombs: import %s after %.1f s, peak resident %llu MiB\n", bombs,
               imported && imported->reply ? "answered" : "not answered", imported ? imported->seconds : 0.0,
               static_cast<unsigned long long>(peak >> 20));
  if (!imported || !imported->reply) {
    ADD_FAILURE() << "no answer to the import (program " << ending_of(app) << ")\n" << tail_of(app.errors());
  } else {
    EXPECT_EQ((*imported->reply)["added"].size(), hosts.size());
    // Each decodes to zeros past a feed's cap: every one is refused, none stored with articles,
    // whether its decoding went on after a pause for room or not.
    std::size_t refused = 0, with_articles = 0;
    std::string first, other;
    for (const auto& f : all_feeds(app)) {
      if (f["url"] == site.url("/feed.xml")) continue;
      bool held = false;
      for (std::size_t n = 0; n < kHeld; ++n) held = held || f["url"] == hosts.feed_url(n);
      if (held) continue;
      const auto& error = f["last_fetch_error"];
      if (refused_as_a_bomb(error))
        ++refused;
      else if (other.empty())
        other = f.dump();
      if (f["unread_count"] != 0 && with_articles++ == 0) first = f.dump();
    }
    std::fprintf(stderr, "  %zu of the bombs refused\n", refused);
    EXPECT_EQ(refused, bombs) << "as " << other;
    EXPECT_EQ(with_articles, 0u) << "as " << first;
    if (!cv::testing::kSanitized) {
      EXPECT_LT(peak, kPeakBound) << "peak resident " << (peak >> 20) << " MiB";
    }
  }
  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "after the wide windows");
}

// Names whose lookup never ends (the resolver preloaded into the program sits on them for a
// minute): each feed's own time-outs, 5 s for its details and 30 s for its download, bound its
// lookups, so the import answers; and a signal during a second such import still ends the
// program by its clean path.
TEST(HeadlessManyHosts, NameLookupsThatNeverEndAreBoundByTheTimeOutsAndTheQuit) {
  constexpr std::size_t kFeeds = 200;
  auto opml = [](const char* round) {
    std::string out = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Unresolved</title></head><body>";
    for (std::size_t n = 0; n < kFeeds; ++n)
      out += fmt::format("<outline type=\"rss\" text=\"Feed {0}\" xmlUrl=\"http://feed-{0}.{1}.stall.test/feed.xml\"/>",
                         n, round);
    return out + "</body></opml>";
  };
  // The feed's own time-outs end its lookups 35 s after it began; the resolver stalls four times
  // that. The import answers within twice the time-outs, however busy the machine, and only
  // a stalled lookup nothing cut short holds it past that.
  constexpr int kTimeOuts = 5 + 30, kStallSeconds = 4 * kTimeOuts;
  HeadlessOptions options = kept_errors();
  options.env.emplace_back("LD_PRELOAD", CORVELLA_STALLING_RESOLVER);
  options.env.emplace_back("STALLING_RESOLVER_SECONDS", std::to_string(kStallSeconds));
  HeadlessProcess app(options);
  ASSERT_TRUE(start_up_job_done(app));

  const Imported first = import(app, opml("first"), std::chrono::seconds(kStallSeconds));
  std::fprintf(stderr, "  import of %zu unresolvable feeds: %s after %.1f s\n", kFeeds,
               first.reply ? "answered" : "not answered", first.seconds);
  if (!first.reply) {
    ADD_FAILURE() << "no answer to the import within " << kStallSeconds << " s (program " << ending_of(app) << ")";
  } else {
    EXPECT_LT(first.seconds, 2.0 * kTimeOuts);
    // The lookups did stall: a failing resolver would have ended each fetch at once.
    EXPECT_GE(first.seconds, 4.0) << "the names were not held up: is the resolver preloaded?";
    EXPECT_EQ((*first.reply)["added"].size(), kFeeds);
    const Tally t = tally(all_feeds(app), ManyHosts::kFeedItems);
    print_tally("unresolvable feeds", t);
    EXPECT_EQ(t.failed, kFeeds) << "lost as " << t.first_lost;
  }

  std::thread second([&] { import(app, opml("second"), 90s); });
  const auto count_starts = [&] {
    const std::string console = app.console(), started = fmt::format("Starting import of {} feeds", kFeeds);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = console.find(started, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return count_starts() >= 2; }, 30s)) << "the second import never started";
  std::this_thread::sleep_for(1s);  // its lookups are under way
  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "quit during lookups that never end");
  second.join();
}


// Names whose lookup stalls past every time-out, listed before healthy feeds, under a low
// open-file limit. A lookup a time-out cuts short goes on, with what it holds, until the resolver
// gives up: unless it counts against the limit until then, the stalled names take every
// descriptor, and the healthy hosts and the database itself fail for want of one. Each healthy
// feed is fetched, each stalled one stored with an error that names its lookup, and the import
// fails no feed. A healthy feed at an address needs no lookup; one at a name that resolves at
// once waits in line for a lookup slot behind the stalled names, round after round, with its
// time standing still until its turn (before, the clocks of all in line ran from the import's
// start, and every such feed failed with its lookup timed out).
TEST(HeadlessManyHosts, StalledLookupsLeaveTheFilesToHealthyHostsAndTheDatabase) {
  constexpr std::size_t kHosts = 100, kNames = 20;
  ManyHosts hosts(HostKind::Healthy, kHosts);
  cv::testing::LoopbackServer site;
  // One feed for each name it is asked by, its items its own, as many as a host's.
  site.server.Get("/feed.xml", [](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    std::string items;
    for (std::size_t i = 0; i < ManyHosts::kFeedItems; ++i)
      items += fmt::format("<item><title>Post {1}</title><link>http://{0}/post/{1}</link><guid>{0}/{1}</guid></item>", host, i);
    res.set_content("<rss version=\"2.0\"><channel><title>" + host + "</title><link>http://" + host + "/</link>" + items +
                        "</channel></rss>",
                    "application/rss+xml");
  });
  site.start();
  std::vector<std::string> at_addresses, at_names;
  for (std::size_t n = 0; n < kHosts; ++n) at_addresses.push_back(hosts.feed_url(n));
  for (std::size_t n = 0; n < kNames; ++n) at_names.push_back(fmt::format("http://feed-{}.now.test:{}/feed.xml", n, site.port()));
  struct Case {
    const char* what;
    std::size_t stalled;
    const std::vector<std::string>& healthy;
  } cases[] = {
      {"200 stalled names beside 100 healthy hosts", 200, at_addresses},
      {"90 stalled names before 20 healthy names", 90, at_names},
  };
  for (const auto& c : cases) {
    // The healthy feeds come last, when the stalled lookups have had their time to pile up.
    std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Mixed</title></head><body>";
    for (std::size_t n = 0; n < c.stalled; ++n)
      opml += fmt::format("<outline type=\"rss\" text=\"Stalled {0}\" xmlUrl=\"http://feed-{0}.stall.test/feed.xml\"/>", n);
    for (std::size_t n = 0; n < c.healthy.size(); ++n)
      opml += fmt::format("<outline type=\"rss\" text=\"Feed {0}\" xmlUrl=\"{1}\"/>", n, c.healthy[n]);
    opml += "</body></opml>";
    HeadlessOptions options = kept_errors();
    options.env.emplace_back("LD_PRELOAD", CORVELLA_STALLING_RESOLVER);
    // Past the 30 s of a download, so that the time-outs, not the resolver, end the fetches, and
    // a stalled lookup outlives the transfers that asked for it.
    options.env.emplace_back("STALLING_RESOLVER_SECONDS", "35");
    options.open_files = std::make_pair(rlim_t{256}, rlim_t{256});
    HeadlessProcess app(options);
    ASSERT_TRUE(start_up_job_done(app)) << c.what;

    // What the program holds while the import runs, looked at every 100 ms.
    std::atomic<bool> importing{true};
    std::size_t most_files = 0, most_threads = 0;
    std::thread watch([&] {
      const std::string proc = "/proc/" + std::to_string(app.pid());
      while (importing.load()) {
        std::error_code ec;
        std::size_t files = 0;
        for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::end(it);
             it.increment(ec))
          ++files;
        most_files = std::max(most_files, files);
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);)
          if (line.starts_with("Threads:")) most_threads = std::max<std::size_t>(most_threads, std::stoul(line.substr(8)));
        std::this_thread::sleep_for(100ms);
      }
    });
    const Imported imported = import(app, opml, 600s);
    importing = false;
    watch.join();
    std::fprintf(stderr, "  %s, 256 descriptors: import %s after %.1f s, at most %zu files and %zu threads\n", c.what,
                 imported.reply ? "answered" : "not answered", imported.seconds, most_files, most_threads);
    EXPECT_LT(most_files, 256u) << c.what << ": the program ran out of descriptors";
    ASSERT_TRUE(imported.reply) << c.what << ": no answer to the import (program " << ending_of(app) << ")\n"
                                << tail_of(app.errors());
    EXPECT_EQ((*imported.reply)["added"].size(), c.healthy.size() + c.stalled) << c.what;
    EXPECT_EQ((*imported.reply)["failed"], json::array()) << c.what;

    std::vector<json> healthy, stalled;
    for (auto& f : all_feeds(app))
      (f["url"].get<std::string>().find(".stall.test/") != std::string::npos ? stalled : healthy).push_back(std::move(f));
    const Tally h = tally(healthy, ManyHosts::kFeedItems), s = tally(stalled, ManyHosts::kFeedItems);
    print_tally("healthy feeds", h);
    print_tally("stalled names", s);
    EXPECT_EQ(h.fetched, c.healthy.size()) << c.what << ": failed as " << h.first_failed << "\nlost as " << h.first_lost;
    EXPECT_EQ(s.failed, c.stalled) << c.what << ": lost as " << s.first_lost;
    std::size_t named = 0;
    std::string other;
    for (const auto& f : stalled) {
      const auto& error = f["last_fetch_error"];
      if (error.is_string() && error.get<std::string>().find("dns error") != std::string::npos) ++named;
      else if (other.empty()) other = f.dump();
    }
    EXPECT_EQ(named, c.stalled) << c.what << ": an error that does not name the lookup: " << other;
    cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, c.what);
  }
}

// Subscriptions to names whose lookup stalls, under a low open-file limit: their time-outs end
// them while their lookups go on, holding every lookup slot, and nothing is left on the wire.
// One more subscription then waits in line for a slot, and its own time-out ends it as it ends
// those that were looked up: the program wakes for it. Before, the idle program slept a minute
// before it looked at the time-outs of those in line.
TEST(HeadlessManyHosts, OneInLineForALookupEndsAtItsOwnTimeOut) {
  // The lookups the program runs at once under 256 descriptors: a quarter of the half of them it
  // leaves to transfers.
  constexpr std::size_t kSlots = 32;
  HeadlessOptions options = kept_errors();
  options.env.emplace_back("LD_PRELOAD", CORVELLA_STALLING_RESOLVER);
  // Longer than the whole test: the slots stay held.
  options.env.emplace_back("STALLING_RESOLVER_SECONDS", "300");
  options.open_files = std::make_pair(rlim_t{256}, rlim_t{256});
  HeadlessProcess app(options);
  ASSERT_TRUE(start_up_job_done(app));

  // Answers how long the subscription took, and its error.
  const auto subscribe = [&app](const std::string& name) {
    auto client = app.client();
    client.set_read_timeout(120s);
    const auto asked = Clock::now();
    auto r = client.Post("/invoke/add_feed", json{{"input", {{"url", "http://" + name + "/feed.xml"}}}}.dump(),
                         "application/json");
    return std::make_pair(seconds_since(asked), r ? r->body : std::string("no answer"));
  };
  std::vector<std::pair<double, std::string>> first(kSlots);
  std::vector<std::thread> asking;
  for (std::size_t n = 0; n < kSlots; ++n)
    asking.emplace_back([&, n] { first[n] = subscribe(fmt::format("feed-{}.stall.test", n)); });
  for (auto& t : asking) t.join();
  double slowest = 0;
  for (const auto& [took, answer] : first) {
    EXPECT_NE(answer.find("lookup timed out"), std::string::npos) << answer;
    slowest = std::max(slowest, took);
  }

  const auto [took, answer] = subscribe("feed-in-line.stall.test");
  std::fprintf(stderr, "  %zu subscriptions to stalled names: the slowest answered in %.1f s; one in line after them: %.1f s\n",
               kSlots, slowest, took);
  EXPECT_NE(answer.find("lookup timed out"), std::string::npos) << answer;
  // Its time-out is theirs; three times the slowest of them leaves room for a loaded machine,
  // and the minute the idle program slept is twelve times it.
  EXPECT_LT(took, 3 * slowest) << "it waited past its time-out";
  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "quit beside the stalled lookups");
}

// Names whose lookup stalls by the hundred, an import's and an article's images': a name of the
// user's own that resolves at once is looked up at once. The images, many for one action, leave
// part of the lookups kept for the user to the user's other actions. Before, subscribing waited
// until a stalled lookup ended: 25 s behind a resolver that gives up after 30 s.
TEST(HeadlessManyHosts, TheUsersOwnLookupGoesAheadOfStalledOnes) {
  constexpr std::size_t kStalledFeeds = 400, kImages = 100, kSubscriptions = 5;
  std::vector<std::string> images;
  for (std::size_t i = 0; i < kImages; ++i) images.push_back(fmt::format("http://img-{0}.stall.test/{0}.png", i));
  cv::testing::LoopbackServer pictures;
  serve_article_with_images(pictures, images);
  pictures.start();
  cv::testing::LoopbackServer site;
  serve_site(site);
  site.start();

  HeadlessOptions options = kept_errors();
  options.env.emplace_back("LD_PRELOAD", CORVELLA_STALLING_RESOLVER);
  constexpr int kStallSeconds = 30;
  options.env.emplace_back("STALLING_RESOLVER_SECONDS", std::to_string(kStallSeconds));
  HeadlessProcess app(options);
  const std::string article = open_the_article(app, pictures);
  ASSERT_FALSE(article.empty()) << "the article with its images could not be opened";
  ASSERT_TRUE(start_up_job_done(app));

  std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Stalled</title></head><body>";
  for (std::size_t n = 0; n < kStalledFeeds; ++n)
    opml += fmt::format("<outline type=\"rss\" text=\"Stalled {0}\" xmlUrl=\"http://feed-{0}.stall.test/feed.xml\"/>", n);
  opml += "</body></opml>";
  std::vector<std::thread> load;
  load.emplace_back([&] { import(app, opml, 120s); });
  std::this_thread::sleep_for(1s);  // the import's lookups take what slots bulk transfers may
  for (const auto& image : images)
    load.emplace_back([&app, &article, image] {
      auto client = app.client();
      client.set_read_timeout(120s);
      client.Post("/invoke/download_article_image",
                  json{{"articleId", article}, {"imageUrl", image}}.dump(), "application/json");
    });
  std::this_thread::sleep_for(1s);  // the images' lookups are under way

  // One after another, each on a name of its own, so that each needs a lookup. One that waited
  // for a stalled lookup to end would wait most of the resolver's stall: a third of it tells the
  // two apart on any machine.
  const double bound = kStallSeconds / 3.0;
  for (std::size_t n = 0; n < kSubscriptions; ++n) {
    const std::string url = fmt::format("http://site-{}.now.test:{}/other.xml", n, site.port());
    auto client = app.client();
    client.set_read_timeout(60s);
    const auto asked = Clock::now();
    auto r = client.Post("/invoke/add_feed", json{{"input", {{"url", url}}}}.dump(), "application/json");
    const double took = seconds_since(asked);
    std::fprintf(stderr, "  add_feed %zu beside %zu stalled feeds and %zu stalled images: %.3f s\n", n, kStalledFeeds,
                 kImages, took);
    EXPECT_TRUE(r && r->status == 200 && r->body.find("Other notes") != std::string::npos)
        << url << " answered " << (r ? r->body.substr(0, 300) : std::string("nothing"));
    EXPECT_LT(took, bound) << url;
  }
  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "quit beside the stalled lookups");
  for (auto& t : load) t.join();
}

// Short feeds in brotli whose streams name the widest window (16 MiB), from one site: whole at
// /whole/N.xml; at /stalled/N.xml, the head and the first half of the body, then nothing until
// the test lets go (the connection then closes). Feed N's items are its own.
class ShortBrotliSite {
 public:
  ShortBrotliSite() {
    // A thread for each stalled answer the test holds, and as many again for the rest.
    site_.server.new_task_queue = [] { return new httplib::ThreadPool(96); };
    site_.server.Get(R"(/whole/(\w+)\.xml)", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Content-Encoding", "br");
      res.set_content(coded(req.matches[1]), "application/rss+xml");
    });
    site_.server.Get(R"(/stalled/(\w+)\.xml)", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = std::make_shared<std::string>(coded(req.matches[1]));
      res.set_header("Content-Encoding", "br");
      res.set_content_provider(body->size(), "application/rss+xml",
                               [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(body->data(), body->size() / 2);
                                   std::lock_guard lock(mutex_);
                                   ++stalled_;
                                   return true;
                                 }
                                 std::unique_lock lock(mutex_);
                                 let_go_.wait(lock, [this] { return released_; });
                                 return false;
                               });
    });
    site_.start();
  }
  ~ShortBrotliSite() { release(); }

  std::string url(const std::string& path) const { return site_.url(path); }
  // Stalled bodies sent so far.
  std::size_t stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    let_go_.notify_all();
  }
  static std::string title(const std::string& name) { return "Short feed " + name; }

 private:
  std::string coded(const std::string& name) const {
    std::string feed = "<rss version=\"2.0\"><channel><title>" + title(name) + "</title><link>" + site_.url("/") + "</link>";
    for (std::size_t i = 0; feed.size() < 5000; ++i)
      feed += fmt::format("<item><title>Post {1}</title><link>{0}/{1}</link><guid>{0}/{1}</guid><description>Notes on "
                          "the harbour wall, part {1}, and the questions that ran late.</description></item>",
                          site_.url("/post/" + name), i);
    return cv::testing::brotli_windowed(feed + "</channel></rss>", 24, 5);
  }

  cv::testing::LoopbackServer site_;
  mutable std::mutex mutex_;
  std::condition_variable let_go_;
  std::size_t stalled_ = 0;
  bool released_ = false;
};

// Short brotli feeds that stall halfway, beside healthy ones in one import: each stalled body
// holds what its decoder allocates (a ring the size of what it has, not of the window its stream
// names), so the healthy feeds are stored while the stalled ones still wait, before the program's
// download time-out (set to 200 s here) ends them. Before, each stalled body held 19 MiB of the
// 256 MB room for its whole life: 14 of them filled it, and most healthy feeds were stored only
// once they had timed out.
TEST(HeadlessManyHosts, StalledBrotliBodiesLeaveTheRoomToHealthyOnesInAnImport) {
  constexpr std::size_t kStalled = 14, kHealthy = 200;
  ShortBrotliSite site;
  std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Short</title></head><body>";
  for (std::size_t n = 0; n < kStalled; ++n)
    opml += fmt::format("<outline type=\"rss\" text=\"Stalled {0}\" xmlUrl=\"{1}\"/>", n, site.url(fmt::format("/stalled/s{}.xml", n)));
  for (std::size_t n = 0; n < kHealthy; ++n)
    opml += fmt::format("<outline type=\"rss\" text=\"Feed {0}\" xmlUrl=\"{1}\"/>", n, site.url(fmt::format("/whole/h{}.xml", n)));
  opml += "</body></opml>";
  HeadlessProcess app(long_downloads());
  ASSERT_TRUE(start_up_job_done(app));
  std::atomic<bool> answered{false};
  std::thread importing([&] {
    import(app, opml, 240s);
    answered = true;
  });
  // Until every healthy feed is stored, or a stalled one has ended, or the import has.
  std::size_t fetched = 0, stalled_ended = 0;
  std::string first_ended;
  const auto asked = Clock::now();
  for (bool last = false; !last;) {
    last = answered.load();
    fetched = stalled_ended = 0;
    for (const auto& f : all_feeds(app)) {
      const bool stalled = f["url"].get<std::string>().find("/stalled/") != std::string::npos;
      if (stalled && !f["last_fetch_error"].is_null() && stalled_ended++ == 0) first_ended = f.dump();
      if (!stalled && f["last_fetch_error"].is_null() && !f["last_fetched_at"].is_null()) ++fetched;
    }
    if (fetched == kHealthy || stalled_ended > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "  %zu stalled br bodies, %zu healthy: %zu healthy stored, %zu stalled ended, after %.1f s\n",
               kStalled, kHealthy, fetched, stalled_ended, seconds_since(asked));
  EXPECT_GE(site.stalled(), kStalled) << "not every stalled body was sent";
  EXPECT_EQ(fetched, kHealthy) << "the healthy feeds waited for the stalled bodies to end, as " << first_ended;
  EXPECT_EQ(stalled_ended, 0u) << "as " << first_ended;
  site.release();
  importing.join();
  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "after the stalled brotli bodies");
}

// The same beside the user's own subscriptions, in the 64 MB room kept for them: four that stall
// halfway leave the room to the next one, which is stored while they still wait, before their own
// 5 s time-out ends them. Before, they held 76 MiB of it, and the next one waited for them.
TEST(HeadlessManyHosts, StalledBrotliSubscriptionsLeaveTheRoomToTheUsersNextOne) {
  constexpr std::size_t kStalled = 4;
  ShortBrotliSite site;
  HeadlessProcess app(kept_errors());
  ASSERT_TRUE(start_up_job_done(app));
  // Each stalled call's answer is looked for on its own connection, not counted by a thread that
  // may still be on its way to the count when the next call has answered.
  std::vector<std::unique_ptr<UnreadCall>> stalled;
  for (std::size_t n = 0; n < kStalled; ++n)
    stalled.push_back(std::make_unique<UnreadCall>(
        app, "add_feed", json{{"input", {{"url", site.url(fmt::format("/stalled/u{}.xml", n))}}}}.dump()));
  ASSERT_TRUE(wait_until([&] { return site.stalled() >= kStalled; }, 30s)) << site.stalled() << " stalled bodies sent";
  std::this_thread::sleep_for(300ms);  // the program reads what they sent
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.url("/whole/next.xml")}}}}.dump());
  std::size_t ended_before = 0;
  for (const auto& call : stalled) ended_before += call->answered();
  std::fprintf(stderr, "  the next subscription beside %zu stalled ones: %s, %zu of them answered before it\n", kStalled,
               added && added->status == 200 ? "stored" : "failed", ended_before);
  EXPECT_TRUE(added && added->status == 200 && added->body.find(ShortBrotliSite::title("next")) != std::string::npos)
      << "add_feed answered " << (added ? added->body.substr(0, 300) : std::string("nothing"));
  EXPECT_EQ(ended_before, 0u) << "the next subscription waited for the stalled ones to end";
  site.release();
  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "after the stalled subscriptions");
}

// Feeds sent in chains of codings in every order, two to five stages, each stage's stream
// carrying a run the next coding shrinks to a few bytes and the page repeating in its middle, so
// that each stage gives much more than it takes while the stages before it have nothing new to
// read: each is stored with its articles. Before, a zstd stage before one that expanded so
// failed the body ("Operation made no progress over multiple calls").
TEST(HeadlessManyHosts, FeedsInChainsThatExpandInBurstsAreStored) {
  const std::vector<std::string> codings = {"gzip", "deflate", "br", "zstd"};
  std::vector<std::vector<std::string>> chains;
  for (const auto& a : codings)
    for (const auto& b : codings) chains.push_back({a, b});
  std::vector<std::string> order = codings;
  do chains.push_back(order);
  while (std::next_permutation(order.begin(), order.end()));
  for (std::size_t first = 0; first < codings.size(); ++first) {
    std::vector<std::string> three, five;
    for (std::size_t n = 0; n < 5; ++n) five.push_back(codings[(first + n) % codings.size()]);
    for (std::size_t n = 0; n < 3; ++n) three.push_back(codings[(first + 3 - n) % codings.size()]);
    chains.push_back(three);
    chains.push_back(five);
  }
  constexpr std::size_t kItems = 3;
  std::vector<std::pair<std::string, std::string>> served;  // Content-Encoding, body
  cv::testing::LoopbackServer site;
  // Letters no coding shrinks much, so that each stage's stream is longer than a read, and the
  // stage before one that bursts is still within its stream, waiting for the next read.
  const auto letters = [](std::size_t bytes, std::uint32_t x) {
    std::string out;
    for (; out.size() < bytes; x = x * 1103515245 + 12345) out += char('a' + (x >> 16) % 26);
    return out;
  };
  for (std::size_t n = 0; n < chains.size(); ++n) {
    std::string feed = fmt::format("<rss version=\"2.0\"><channel><title>Chain {}</title>", n);
    for (std::size_t i = 0; i < kItems; ++i) {
      const std::string text = i == 1 ? std::string(512u << 10, 'r') : letters((24u << 10) + n * 512, n * 3 + i);
      feed += fmt::format("<item><title>Post {1}</title><link>{0}</link><guid>{0}</guid><description>{2}</description></item>",
                          fmt::format("http://chains.test/post/{}/{}", n, i), i, text);
    }
    std::string named;
    for (const auto& coding : chains[n]) named += (named.empty() ? "" : ", ") + coding;
    served.emplace_back(named, cv::testing::coded_in_bursts(feed + "</channel></rss>", chains[n], 512u << 10));
  }
  site.server.Get(R"(/chain/(\d+)\.xml)", [&served](const httplib::Request& req, httplib::Response& res) {
    const auto& [coding, body] = served.at(std::stoul(req.matches[1]));
    res.set_header("Content-Encoding", coding);
    res.set_content(body, "application/rss+xml");
  });
  site.start();
  std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Chains</title></head><body>";
  for (std::size_t n = 0; n < chains.size(); ++n)
    opml += fmt::format("<outline type=\"rss\" text=\"Chain {0}\" xmlUrl=\"{1}\"/>", n, site.url(fmt::format("/chain/{}.xml", n)));
  opml += "</body></opml>";
  HeadlessProcess app(kept_errors());
  ASSERT_TRUE(start_up_job_done(app));
  const Imported imported = import(app, opml, 240s);
  ASSERT_TRUE(imported.reply) << "no answer to the import (program " << ending_of(app) << ")\n" << tail_of(app.errors());
  EXPECT_EQ((*imported.reply)["added"].size(), chains.size());
  std::size_t stored = 0;
  for (const auto& f : all_feeds(app)) {
    const std::string url = f["url"].get<std::string>();
    const std::size_t n = std::stoul(url.substr(url.rfind('/') + 1));
    if (f["last_fetch_error"].is_null() && f["unread_count"] == kItems) ++stored;
    else ADD_FAILURE() << served.at(n).first << ": " << f.dump();
  }
  EXPECT_EQ(stored, chains.size());
  cv::testing::expect_clean_quit(app, SIGTERM, kQuitLimit, "after the chains");
}

}  // namespace
