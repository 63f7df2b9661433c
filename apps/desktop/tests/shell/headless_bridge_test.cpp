// The headless program's bridge as the page reaches it: messages that must be refused with a
// JSON error, and the process still answering afterwards.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"

namespace {

using nlohmann::json;
using cv::testing::HeadlessProcess;

TEST(HeadlessBridge, RefusesMalformedArgumentsWithAJsonError) {
  HeadlessProcess app;
  struct Case {
    const char* what;
    std::string body;
    std::string error_part;
  };
  const Case cases[] = {
      {"a repeated key", R"({"input":{"limit":1,"limit":2}})", "duplicate field `limit`"},
      {"a repeated top-level key", R"({"input":null,"input":{}})", "duplicate field `input`"},
      {"a byte that is not UTF-8", "{\"note\":\"\xff\"}", "invalid JSON body"},
      {"nesting past the limit", std::string(1'000'000, '[') + std::string(1'000'000, ']'), "nesting deeper than"},
  };
  for (const auto& c : cases) {
    auto res = app.invoke("get_feeds", c.body);
    ASSERT_TRUE(res) << c.what << ": no answer (the process is alive: " << app.alive() << ")";
    EXPECT_EQ(res->status, 400) << c.what;
    json error = json::parse(res->body);
    ASSERT_TRUE(error.is_string()) << c.what;
    EXPECT_NE(error.get<std::string>().find(c.error_part), std::string::npos) << c.what << ": " << error;
  }
  // Brackets inside a string are text, not nesting.
  auto quoted = app.invoke("get_feeds", R"({"note":")" + std::string(1000, '[') + R"("})");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->status, 200) << quoted->body;
  ASSERT_TRUE(app.alive());
}

TEST(HeadlessBridge, SyncProgressKeepsItsKeyOrderOnTheEventStream) {
  cv::testing::LoopbackServer site;
  site.server.Get("/feed.xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title>
      <link>http://127.0.0.1/</link><item><title>A</title><link>http://127.0.0.1/a</link></item>
      </channel></rss>)",
                    "application/rss+xml");
  });
  site.start();
  HeadlessProcess app;
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.url("/feed.xml")}}}}.dump());
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;

  std::mutex mutex;
  std::string stream;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto c = app.client();
    c.Get("/events", [&](const char* data, std::size_t n) {
      std::lock_guard lock(mutex);
      stream.append(data, n);
      return !done.load();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stream is subscribed
  auto synced = app.invoke("sync_all_feeds", R"({"progress":{"__channel":7}})");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, 200) << synced->body;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  reader.join();  // at the next keep-alive at the latest

  std::vector<std::string> keys;
  std::lock_guard lock(mutex);
  std::size_t at = 0;
  while ((at = stream.find("data: ", at)) != std::string::npos) {
    std::size_t end = stream.find("\n", at);
    auto m = nlohmann::ordered_json::parse(stream.substr(at + 6, end - at - 6));
    at = end;
    if (!m.contains("channel") || m["channel"] != 7) continue;
    keys.clear();
    for (const auto& [k, v] : m["message"].items()) keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "total", "percentage", "feed_id", "feed_url", "status"}));
}

// Text from the page is taken as the text it is: a NUL in a search matches only a NUL, and an
// imported outline that is not an http or https address is skipped, not stored.
TEST(HeadlessBridge, SearchAndImportTakeTheirTextLiterally) {
  cv::testing::LoopbackServer site;
  site.server.Get("/feed.xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<rss version="2.0"><channel><title>Tea</title></channel></rss>)", "application/rss+xml");
  });
  site.start();
  HeadlessProcess app;
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.url("/feed.xml")}}}}.dump());
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;

  for (const auto& [query, found] : {std::pair{R"("\u0000")", 0u}, {R"("T\u0000")", 0u}, {R"("Te")", 1u}}) {
    auto r = app.invoke("search_feeds", std::string(R"({"input":{"query":)") + query + "}}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body).size(), found) << query;
  }

  const std::string opml = R"x(<?xml version="1.0"?><opml version="2.0"><body>
    <outline text="Local" xmlUrl="file:///etc/passwd"/><outline text="Old" xmlUrl="gopher://host/1"/>
    <outline text="Js" xmlUrl="javascript:alert(1)"/></body></opml>)x";
  auto imported = app.invoke("import_opml", json{{"input", {{"content", opml}}}}.dump());
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  auto result = json::parse(imported->body);
  EXPECT_EQ(result["added"].size(), 0u);
  EXPECT_EQ(result["skipped"].size(), 3u);
  auto feeds = app.invoke("get_feeds", "{}");
  ASSERT_TRUE(feeds);
  EXPECT_EQ(json::parse(feeds->body).size(), 1u);
}

}  // namespace
