// The headless program's bridge as the page reaches it: messages that must be refused with a
// JSON error, and the process still answering afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"

namespace {

using nlohmann::json;
using cv::testing::HeadlessProcess;

// A bare TCP connection to the program, for requests no polite client sends.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the program has closed its side.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything the program sends until it closes the connection or goes quiet for the wait.
  std::string read_until_closed(std::chrono::milliseconds wait, bool& closed) {
    std::string got;
    closed = false;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(HeadlessBridge, RefusesAHostileBodyBeforeReadingIt) {
  HeadlessProcess app;
  const std::string bearer = "Authorization: Bearer " + app.token + "\r\n";
  const std::string gib = "Content-Length: 1073741824\r\n";
  const std::string over_cap = "Content-Length: 33554433\r\n";
  struct Case {
    const char* what;
    std::string head;
    const char* status_line;
  };
  // Only the head is sent: an answer at all shows the body was not waited for.
  const Case cases[] = {
      {"no token, 1 GiB declared", "POST /invoke/get_feeds HTTP/1.1\r\n" + gib, "HTTP/1.1 401"},
      {"a wrong token", "POST /invoke/get_feeds HTTP/1.1\r\nAuthorization: Bearer 00\r\n" + gib, "HTTP/1.1 401"},
      {"the token, 1 GiB declared", "POST /invoke/get_feeds HTTP/1.1\r\n" + bearer + gib, "HTTP/1.1 413"},
      {"the token, one byte over", "POST /invoke/get_feeds HTTP/1.1\r\n" + bearer + over_cap, "HTTP/1.1 413"},
      {"a length that wraps", "POST /invoke/get_feeds HTTP/1.1\r\n" + bearer + "Content-Length: -1\r\n",
       "HTTP/1.1 413"},
      // A client that waits for "100 Continue" before its body is refused at once instead.
      {"no token, asking to continue", "POST /invoke/get_feeds HTTP/1.1\r\nExpect: 100-continue\r\n" + gib,
       "HTTP/1.1 401"},
      {"the token, 1 GiB declared, asking to continue",
       "POST /invoke/get_feeds HTTP/1.1\r\nExpect: 100-continue\r\n" + bearer + gib, "HTTP/1.1 413"},
      {"no route", "POST /elsewhere HTTP/1.1\r\n" + gib, "HTTP/1.1 404"},
      {"no route, PUT", "PUT /invoke/get_feeds HTTP/1.1\r\n" + gib, "HTTP/1.1 404"},
  };
  for (const auto& c : cases) {
    RawConnection conn(app.port);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send_all(c.head + "Host: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n{"));
    bool closed = false;
    std::string answer = conn.read_until_closed(std::chrono::seconds(5), closed);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.what << ": " << answer;
    EXPECT_TRUE(closed) << c.what << ": the connection stays open for the unread body";
    if (std::string_view(c.status_line).ends_with("413") && answer.starts_with(c.status_line)) {
      auto body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
      ASSERT_TRUE(body.is_string()) << answer;
      EXPECT_NE(body.get<std::string>().find("larger than 33554432 bytes"), std::string::npos) << body;
    }
  }
  // A multipart form, which the page never sends, is refused with a JSON error rather than
  // failing inside the server.
  RawConnection form(app.port);
  ASSERT_TRUE(form.connected());
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--\r\n";
  ASSERT_TRUE(form.send_all("POST /invoke/get_feeds HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer +
                            "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                            std::to_string(part.size()) + "\r\n\r\n" + part));
  bool closed = false;
  std::string answer = form.read_until_closed(std::chrono::seconds(5), closed);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  auto body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_TRUE(body.is_string()) << answer;
  ASSERT_TRUE(app.alive());
}

TEST(HeadlessBridge, StopsReadingAChunkedBodyAtTheCap) {
  HeadlessProcess app;
  RawConnection conn(app.port);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send_all("POST /invoke/get_feeds HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            app.token + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 33 chunks of 1 MiB pass the 32 MiB cap; the program may hang up while they are under way.
  std::thread sender([&] {
    const std::string chunk = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
    for (int i = 0; i < 33 && conn.send_all(chunk); ++i) {
    }
  });
  bool closed = false;
  std::string answer = conn.read_until_closed(std::chrono::seconds(10), closed);
  sender.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(app.alive());
  auto res = app.invoke("get_feeds", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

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

std::string percent_encoded(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST(HeadlessBridge, ServesAFeedLogoAsAnInertImage) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"fetch('/invoke/delete_feed')\">"
      "<script>document.title = 'ran'</script><rect width=\"10\" height=\"10\"/>" +
      std::string(100, ' ') + "</svg>";
  cv::testing::LoopbackServer site;
  site.server.Get("/feed.xml", [&site](const httplib::Request&, httplib::Response& res) {
    res.set_content("<rss version=\"2.0\"><channel><title>T</title><link>" + site.url("/") + "</link></channel></rss>",
                    "application/rss+xml");
  });
  site.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<html><head><link rel="icon" href="/logo.svg"></head></html>)", "text/html");
  });
  site.server.Get("/logo.svg", [&svg](const httplib::Request&, httplib::Response& res) {
    res.set_content(svg, "image/svg+xml");
  });
  site.start();
  HeadlessProcess app;
  auto added = app.invoke("add_feed", json{{"input", {{"url", site.url("/feed.xml")}}}}.dump());
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  std::string name = json::parse(added->body)["logo_path"];
  ASSERT_TRUE(name.ends_with(".svg")) << name;

  auto logo = app.client().Get("/asset/" + percent_encoded((app.xdg.data_dir() / "assets" / "logos" / name).string()));
  ASSERT_TRUE(logo);
  ASSERT_EQ(logo->status, 200);
  EXPECT_EQ(logo->body, svg);
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(logo->get_header_value("Content-Security-Policy"),
            "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(logo->get_header_value("X-Content-Type-Options"), "nosniff");

  // The page keeps its own policy.
  auto page = app.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src"), std::string::npos);
  EXPECT_FALSE(page->has_header("X-Content-Type-Options"));
}

TEST(HeadlessBridge, AConsoleNobodyReadsHoldsUpNoCommand) {
  HeadlessProcess app(/*unread_console=*/true);
  auto client = app.client();
  client.set_read_timeout(std::chrono::seconds(5));
  // Each call logs more than the console's pipe holds.
  const json line = {{"level", "info"}, {"component", "test"}, {"message", std::string(100'000, 'x')}};
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post("/invoke/write_log", line.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << "call " << i << " was held by the console";
  }
  auto feeds = client.Post("/invoke/get_feeds", "{}", "application/json");
  EXPECT_TRUE(feeds && feeds->status == 200);
  if (HasFailure()) {
    app.kill_hard();  // a program stuck on its console would not end on SIGTERM either
    return;
  }
  app.stop();
  EXPECT_TRUE(WIFEXITED(app.exit_status()) && WEXITSTATUS(app.exit_status()) == 0) << app.exit_status();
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

// A NUL in an address is refused as an invalid URL wherever the address enters, as "\r\n" and
// "\u0001" are: libcurl would fetch only the part before it, and the stored address would pass
// the unique check once for each text after the NUL and be exported into the OPML as a NUL byte.
TEST(HeadlessBridge, AnAddressWithANulIsAnInvalidUrl) {
  cv::testing::LoopbackServer site;
  site.server.Get("/feed.xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<rss version="2.0"><channel><title>Tea</title><item><link>http://127.0.0.1/a</link></item>
      </channel></rss>)",
                    "application/rss+xml");
  });
  site.start();
  HeadlessProcess app;
  const std::string feed = site.url("/feed.xml");
  auto refusal = [](const std::string& shown) {
    return "Failed to fetch feed: builder error for url (" + shown + "): invalid URL";
  };
  for (const std::string& tail : {std::string("\r\n"), std::string("\x01")}) {
    auto r = app.invoke("add_feed", json{{"input", {{"url", feed + tail}}}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(json::parse(r->body), refusal(feed + tail)) << r->body;
  }
  // The error shows the NUL as %00: the text would end at it.
  for (const std::string tail : {"a", "b", ""}) {
    auto r = app.invoke("add_feed", R"({"input":{"url":")" + feed + R"(\u0000)" + tail + R"("}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(json::parse(r->body), refusal(feed + "%00" + tail)) << r->body;
  }
  auto feeds = app.invoke("get_feeds", "{}");
  ASSERT_TRUE(feeds);
  EXPECT_EQ(json::parse(feeds->body).size(), 0u) << feeds->body;

  const std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><body>"
                           "<outline text=\"Nul\" xmlUrl=\"" + feed + std::string(1, '\0') + "a\"/>"
                           "<outline text=\"Site\" xmlUrl=\"" + feed + "?s\" htmlUrl=\"http://127.0.0.1/" +
                           std::string(1, '\0') + "x\"/>"
                           "<outline text=\"Tea\" xmlUrl=\"" + feed + "\"/></body></opml>";
  auto imported = app.invoke("import_opml", json{{"input", {{"content", opml}}}}.dump());
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  auto result = json::parse(imported->body);
  EXPECT_EQ(result["added"], json::array({"Site (" + feed + "?s)", "Tea (" + feed + ")"})) << imported->body;
  EXPECT_FALSE(result["skipped"].empty()) << imported->body;
  for (const auto& skipped : result["skipped"])
    EXPECT_TRUE(skipped.get<std::string>().ends_with(" - invalid URL")) << skipped;
  feeds = app.invoke("get_feeds", "{}");
  ASSERT_TRUE(feeds);
  auto listed = json::parse(feeds->body);
  ASSERT_EQ(listed.size(), 2u) << feeds->body;
  for (const auto& f : listed) {
    EXPECT_TRUE(f["url"] == feed || f["url"] == feed + "?s") << f;
    EXPECT_EQ(f["site_url"].dump().find("\\u0000"), std::string::npos) << f;
  }

  auto exported = app.invoke("export_opml", "{}");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  const std::string text = json::parse(exported->body)["content"];
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find("xmlUrl=\"" + feed + "\""), std::string::npos) << text;
}

}  // namespace
