// The headless program's bridge as the page reaches it: messages that must be refused with a
// JSON error, and the process still answering afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/event_stream.hpp"
#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"
#include "support/refusing_port.hpp"
#include "support/wait_until.hpp"

namespace {

using nlohmann::json;
using cv::testing::HeadlessProcess;
using Clock = std::chrono::steady_clock;

std::string host_line(int port) { return fmt::format("Host: 127.0.0.1:{}\r\n", port); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Connections waiting on the program's listening socket for it to take them, as the kernel
// counts them (-1: no such socket).
long listen_queue(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    char address[64] = {}, state[8] = {};
    unsigned long sent = 0, queued = 0;
    if (std::sscanf(line.c_str(), " %*d: %63s %*s %7s %lx:%lx", address, state, &sent, &queued) == 4 &&
        address == local && std::string_view(state) == "0A")
      return static_cast<long>(queued);
  }
  return -1;
}

// A bare TCP connection to the program, for requests no polite client sends.
class RawConnection {
 public:
  // A receive_buffer keeps what the kernel holds for a reader that lags small.
  explicit RawConnection(int port, int receive_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
  // Everything the program sends until marker has arrived, it closes the connection, or the time
  // is up.
  std::string read_until(std::string_view marker, std::chrono::milliseconds within) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + within;
    char buf[65536];
    // Only what came since the last look can hold the marker: the search stays linear however
    // much a stream sends (a reader slower than that would fall behind the program).
    std::size_t from = 0;
    while (got.find(marker, from) == std::string::npos) {
      from = got.size() < marker.size() ? 0 : got.size() - marker.size() + 1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // At most at_most bytes of what has arrived, without waiting.
  std::string read_some(std::size_t at_most) {
    std::string got(at_most, '\0');
    ssize_t n = recv(fd_, got.data(), at_most, MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
  }
  // True once the program has closed its side (what it sent before is dropped).
  bool closed_by_peer() {
    bool closed = false;
    read_until_closed(std::chrono::milliseconds(0), closed);
    return closed;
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
    ASSERT_TRUE(conn.send_all(c.head + host_line(app.port) + "Content-Type: application/json\r\n\r\n{"));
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
  ASSERT_TRUE(form.send_all("POST /invoke/get_feeds HTTP/1.1\r\n" + host_line(app.port) + bearer +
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
  ASSERT_TRUE(conn.send_all("POST /invoke/get_feeds HTTP/1.1\r\n" + host_line(app.port) + "Authorization: Bearer " +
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

// A body near the size cap made of ten million tiny values is answered in time that grows with
// its size, and the program goes on answering: a parse that rescans the array at each element
// would hold the call, and the process with it, for hours.
TEST(HeadlessBridge, AnswersAHugeBodyOfTinyValuesAtOnce) {
  HeadlessProcess app;
  auto answer = [&app](std::size_t size, double& seconds) {
    std::string body = R"({"x":[{})";
    body.reserve(size + 8);
    while (body.size() < size) body += ",{}";
    body += "]}";
    auto start = std::chrono::steady_clock::now();
    auto res = app.invoke("get_feeds", body);
    seconds = seconds_since(start);
    return res;
  };
  // Half a million values are built and the call is answered; ten million are refused once the
  // parse has passed the limit, long before the end of the body.
  double small = 0, huge = 0;
  auto built = answer(1'500'000, small);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->status, 200) << built->body;
  auto refused = answer(30'000'000, huge);
  if (!refused || refused->status != 400) {
    app.kill_hard();  // a program stuck in the parse would not end on SIGTERM either
    FAIL() << "no refusal";
  }
  EXPECT_NE(refused->body.find("more than 2000000 values"), std::string::npos) << refused->body;
  // The half million again, after it: the refusal is set against the slower of the two, measured
  // beside it on the same machine. It reads twenty times the bytes and builds four times the
  // values, so takes up to twenty times as long; five times that leaves room for load that came
  // and went. A parse that rescans would take hours.
  double small_after = 0;
  auto again = answer(1'500'000, small_after);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_LT(huge, 100 * std::max(small, small_after))
      << huge << " s; half a million values took " << small << " s, then " << small_after << " s";
  auto feeds = app.invoke("get_feeds", "{}");
  ASSERT_TRUE(feeds);
  EXPECT_EQ(feeds->status, 200);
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

  cv::testing::EventStream events(app);
  ASSERT_TRUE(events.subscribed());
  auto synced = app.invoke("sync_all_feeds", R"({"progress":{"__channel":7}})");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, 200) << synced->body;

  // The channel's messages so far, their keys in the order they were sent.
  const auto progress = [&] {
    std::vector<nlohmann::ordered_json> out;
    const std::string stream = events.text();
    for (std::size_t at = 0; (at = stream.find("data: ", at)) != std::string::npos;) {
      const std::size_t end = stream.find('\n', at);
      if (end == std::string::npos) break;  // the rest of it is still on its way
      auto m = nlohmann::ordered_json::parse(stream.substr(at + 6, end - at - 6), nullptr, false);
      at = end;
      if (m.is_object() && m.contains("channel") && m["channel"] == 7) out.push_back(m["message"]);
    }
    return out;
  };
  // The feed's "processing" comes first, its outcome last.
  EXPECT_TRUE(cv::testing::wait_until(
      [&] {
        const auto p = progress();
        return !p.empty() && p.back().value("status", "") != "processing";
      },
      std::chrono::seconds(30)))
      << events.text();
  std::vector<std::string> keys;
  const auto messages = progress();
  ASSERT_FALSE(messages.empty());
  for (const auto& [k, v] : messages.back().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "total", "percentage", "feed_id", "feed_url", "status"}));
}

// Text from the page is taken as the text it is: a NUL in a search matches only a NUL, and an
// imported outline that is not an http or https address is counted as no web address, not stored.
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
  EXPECT_EQ(result["skipped"].size(), 0u);
  EXPECT_EQ(result["invalid"].size(), 3u);
  auto feeds = app.invoke("get_feeds", "{}");
  ASSERT_TRUE(feeds);
  EXPECT_EQ(json::parse(feeds->body).size(), 1u);
}

// Clients that trickle a request in, a header line every 2 s or a byte a second, are cut off
// once the head's deadline has passed, and neither they nor open event streams hold a thread
// that a call waits for.
TEST(HeadlessBridge, SlowClientsAndOpenStreamsHoldUpNoCall) {
  HeadlessProcess app;
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<RawConnection>(app.port));
    ASSERT_TRUE(streams.back()->connected());
    ASSERT_TRUE(streams.back()->send_all("GET /events?token=" + app.token + " HTTP/1.1\r\n" + host_line(app.port) + "\r\n"));
  }
  constexpr int kSlow = 16;
  constexpr double kGiveUp = 20;  // seconds a slow client goes on at most
  std::vector<double> cut_after(kSlow, -1);
  std::vector<std::thread> slow;
  std::atomic<int> begun{0};
  const auto start = Clock::now();
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&, i] {
      const bool lines = i % 2 == 0;
      RawConnection conn(app.port);
      const bool sent = conn.send_all("GET / HTTP/1.1\r\n" + host_line(app.port));
      ++begun;
      if (!sent) return;
      auto next = Clock::now();
      while (seconds_since(start) < kGiveUp) {
        next += lines ? std::chrono::seconds(2) : std::chrono::seconds(1);
        while (Clock::now() < next) {
          if (conn.closed_by_peer()) {
            cut_after[i] = seconds_since(start);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        conn.send_all(lines ? "X-Slow: a\r\n" : "a");
      }
    });
  }
  // Every slow client has begun its request, and the program has taken every connection.
  EXPECT_TRUE(cv::testing::wait_until([&] { return begun == kSlow && listen_queue(app.port) == 0; },
                                      std::chrono::seconds(10)))
      << begun << " slow clients under way, " << listen_queue(app.port) << " connections not taken";
  auto client = app.client();
  client.set_read_timeout(std::chrono::seconds(static_cast<int>(kGiveUp)));
  double slowest = 0, answered = 0;
  for (int i = 0; i < 3; ++i) {
    auto asked = Clock::now();
    auto res = client.Post("/invoke/get_feeds", "{}", "application/json");
    slowest = std::max(slowest, seconds_since(asked));
    answered = seconds_since(start);
    ASSERT_TRUE(res) << "call " << i;
    EXPECT_EQ(res->status, 200);
  }
  std::printf("get_feeds under %d slow clients and %zu open streams: %.3f s at the slowest\n", kSlow,
              streams.size(), slowest);
  for (auto& t : slow) t.join();
  // A call that waited for a thread would have had one only once a slow client was cut off at
  // the head's deadline, or never while the streams stay open.
  double first_cut = kGiveUp;
  for (double cut : cut_after)
    if (cut > 0) first_cut = std::min(first_cut, cut);
  EXPECT_LT(answered, first_cut) << "get_feeds waited for a slow client to be cut off";
  for (int i = 0; i < kSlow; ++i) {
    // The head is due 5 s after the connection; the bound leaves room for a loaded machine.
    EXPECT_GT(cut_after[i], 4.0) << "slow client " << i;
    EXPECT_LT(cut_after[i], 12.0) << "slow client " << i << " was not cut off";
  }
  for (auto& s : streams) {
    std::string head = s->read_until("\r\n\r\n", std::chrono::seconds(5));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_FALSE(s->closed_by_peer()) << "an open event stream was cut off";
  }
  ASSERT_TRUE(app.alive());
}

// A call's body must keep up a minimum rate once its head is in: a byte a second is cut off,
// while a large body sent at an ordinary pace arrives whole.
TEST(HeadlessBridge, ACallBodyMustKeepUpAMinimumRate) {
  HeadlessProcess app;
  const std::string head = "POST /invoke/get_feeds HTTP/1.1\r\n" + host_line(app.port) + "Authorization: Bearer " +
                           app.token + "\r\nContent-Type: application/json\r\n";
  // A body of 20 bytes sent at a byte a second: the connection is cut before its last byte.
  constexpr std::size_t kTrickled = 20;
  RawConnection trickle(app.port);
  ASSERT_TRUE(trickle.send_all(head + "Content-Length: " + std::to_string(kTrickled) + "\r\n\r\n"));
  std::size_t sent = 0;
  for (; sent < kTrickled && !trickle.closed_by_peer(); ++sent) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!trickle.send_all(" ")) break;
  }
  bool trickle_closed = false;
  const std::string trickle_answer = trickle.read_until_closed(std::chrono::seconds(30), trickle_closed);
  EXPECT_LT(sent, kTrickled) << "a body sent at a byte a second was read whole";
  EXPECT_FALSE(trickle_answer.starts_with("HTTP/1.1 200")) << trickle_answer.substr(0, 300);

  // 24 MB in 64 KiB pieces at 2 MB/s, near twice the minimum rate: the last piece leaves about
  // 12 s after the head, more than twice the head's deadline. The body's deadline grows with what
  // has come, so it is read whole (its argument parses) and answered.
  const std::string body = json{{"input", {{"content", "<opml version=\"2.0\"><body>" + std::string(24'000'000, ' ') +
                                                          "</body></opml>"}}}}.dump();
  RawConnection large(app.port);
  ASSERT_TRUE(large.send_all("POST /invoke/import_opml HTTP/1.1\r\n" + host_line(app.port) + "Authorization: Bearer " +
                             app.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n"));
  const auto sending = Clock::now();
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    std::this_thread::sleep_until(sending + std::chrono::microseconds(at / 2));  // 2 bytes a microsecond
    ASSERT_TRUE(large.send_all(std::string_view(body).substr(at, kPiece))) << "cut off after " << at << " bytes";
  }
  bool closed = false;
  std::string answer = large.read_until_closed(std::chrono::seconds(30), closed);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
  auto result = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(result["added"].size(), 0u) << result;
}

// Only the listening address is answered, on every route: a page that reached 127.0.0.1 under a
// name of its own (DNS rebinding) gets an error, not the page, the files or the event stream.
TEST(HeadlessBridge, AnswersOnlyItsOwnAddress) {
  HeadlessProcess app;
  const auto assets = app.xdg.data_dir() / "assets";
  std::filesystem::create_directories(assets);
  std::ofstream(assets / "note.txt") << "in scope";
  auto page = app.client().Get("/");
  ASSERT_TRUE(page);
  std::smatch script;
  ASSERT_TRUE(std::regex_search(page->body, script, std::regex(R"re("(/assets/[^"]+)")re"))) << page->body;

  const std::string port = std::to_string(app.port);
  const std::string bearer = "Authorization: Bearer " + app.token + "\r\n";
  struct Route {
    const char* what;
    std::string head;  // without Host
    std::string body;
    const char* good_status;
  };
  const Route routes[] = {
      {"a call", "POST /invoke/get_feeds HTTP/1.1\r\n" + bearer + "Content-Length: 2\r\n", "{}", "HTTP/1.1 200"},
      {"a call asking to continue", "POST /invoke/get_feeds HTTP/1.1\r\n" + bearer +
           "Expect: 100-continue\r\nContent-Length: 2\r\n", "", "HTTP/1.1 100"},
      {"the event stream", "GET /events?token=" + app.token + " HTTP/1.1\r\n", "", "HTTP/1.1 200"},
      {"the page", "GET / HTTP/1.1\r\n", "", "HTTP/1.1 200"},
      {"a page asset", "GET " + script[1].str() + " HTTP/1.1\r\n", "", "HTTP/1.1 200"},
      {"a data asset", "GET /asset/" + percent_encoded((assets / "note.txt").string()) + " HTTP/1.1\r\n", "",
       "HTTP/1.1 200"},
  };
  const std::string good[] = {"Host: 127.0.0.1:" + port + "\r\n", "Host: localhost:" + port + "\r\n",
                              "Host: LocalHost:" + port + "\r\n"};
  const std::string foreign[] = {
      "Host: evil.example:" + port + "\r\n",
      "Host: 127.0.0.1:" + std::to_string(app.port == 1 ? 2 : app.port - 1) + "\r\n",
      "Host: 127.0.0.1\r\n",
      "Host: localhost\r\n",
      "Host: localhost.:" + port + "\r\n",
      "Host: 127.0.0.1:" + port + ".evil.example\r\n",
      "Host: [::1]:" + port + "\r\n",
      "",  // none
      "Host: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port + "\r\n",
  };
  for (const auto& r : routes) {
    for (const auto& host : good) {
      RawConnection conn(app.port);
      ASSERT_TRUE(conn.send_all(r.head + host + "\r\n" + r.body));
      std::string answer = conn.read_until("\r\n\r\n", std::chrono::seconds(10));
      EXPECT_TRUE(answer.starts_with(r.good_status)) << r.what << " with " << host << answer.substr(0, 300);
    }
    for (const auto& host : foreign) {
      RawConnection conn(app.port);
      ASSERT_TRUE(conn.send_all(r.head + host + "\r\n" + r.body));
      bool closed = false;
      std::string answer = conn.read_until_closed(std::chrono::seconds(10), closed);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 421")) << r.what << " with " << host << answer.substr(0, 300);
      auto error = json::parse(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)), nullptr, false);
      EXPECT_TRUE(error.is_string()) << r.what << " with " << host << answer.substr(0, 300);
      EXPECT_EQ(answer.find("in scope"), std::string::npos);
    }
  }
  ASSERT_TRUE(app.alive());
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// An event stream whose reader falls far behind is ended (the page reconnects) instead of the
// program queueing for it without bound, while the call that publishes and a stream that keeps
// up go on.
TEST(HeadlessBridge, AReaderFarBehindLosesItsStreamAlone) {
  // Every feed is missing, and the answers come one at a time 50 ms apart, so that the events
  // come at a pace any reader that keeps up can follow, however busy the machine: all at once,
  // they would put every stream far behind for a moment.
  cv::testing::LoopbackServer site;
  std::mutex one_at_a_time;
  site.server.Get(R"(/.*)", [&one_at_a_time](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(one_at_a_time);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.status = 404;
  });
  site.start();
  HeadlessProcess app;
  const std::string request = "GET /events?token=" + app.token + " HTTP/1.1\r\n" + host_line(app.port) + "\r\n";
  RawConnection behind(app.port, /*receive_buffer=*/4096);
  RawConnection keeping_up(app.port);
  ASSERT_TRUE(behind.send_all(request) && keeping_up.send_all(request));
  std::string lagging = behind.read_until("\r\n\r\n", std::chrono::seconds(5));
  std::string kept = keeping_up.read_until("\r\n\r\n", std::chrono::seconds(5));
  ASSERT_TRUE(lagging.starts_with("HTTP/1.1 200") && kept.starts_with("HTTP/1.1 200")) << lagging << kept;

  std::atomic<bool> imported{false};
  std::atomic<bool> done{false};
  std::mutex kept_mutex;
  auto kept_events = [&](std::string_view event) {
    std::lock_guard lock(kept_mutex);
    return count_of(kept, event);
  };
  std::thread keeper([&] {
    while (!done) {
      std::string got = keeping_up.read_until("\r\n\r\n\r\n", std::chrono::milliseconds(100));
      std::lock_guard lock(kept_mutex);
      kept += got;
    }
  });
  // About 20 KB/s while the events come: never stalled long enough to be dropped for that.
  std::thread lagger([&] {
    while (!imported) {
      lagging += behind.read_some(2048);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // 40 outlines with 512 KB titles publish 20 MB of events.
  constexpr std::size_t kFeeds = 40;
  std::string opml = R"(<?xml version="1.0"?><opml version="2.0"><body>)";
  for (std::size_t i = 0; i < kFeeds; ++i)
    opml += fmt::format(R"(<outline text="{}" xmlUrl="{}"/>)", std::string(512 * 1024, 't'), site.url(fmt::format("/f{}", i)));
  opml += "</body></opml>";
  auto client = app.client();
  auto res = client.Post("/invoke/import_opml", json{{"input", {{"content", opml}}}}.dump(), "application/json");
  imported = true;
  lagger.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 300);

  const std::string event = R"(data: {"event":"feed:imported")";
  for (auto until = Clock::now() + std::chrono::seconds(20); kept_events(event) < kFeeds && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  keeper.join();
  EXPECT_EQ(count_of(kept, event), kFeeds) << "the stream that kept up lost events";

  // What the lagging stream was still sent, read now at full speed, ends with the stream: ended
  // for its lag, or, where the wait above was long, cut when a write found no room in time.
  bool closed = false;
  lagging += behind.read_until_closed(std::chrono::seconds(5), closed);
  EXPECT_TRUE(lagging.ends_with("0\r\n\r\n") || closed) << "the lagging stream did not end";
  EXPECT_LT(count_of(lagging, event), kFeeds);
  ASSERT_TRUE(app.alive());
}

// A large import leaves the window's commands free: the feed list answers quickly all through
// it, and the import still answers, stores and reports every feed.
TEST(HeadlessBridge, ALargeImportHoldsUpNoFeedList) {
  // The feeds' port refuses at once (bound, never listening), so that forty thousand fetches
  // cost the machine little: what is measured is the import's use of the database.
  cv::testing::RefusingPort refusing;
  const std::string site = refusing.base();
  HeadlessProcess app;

  constexpr std::size_t kFeeds = 20000;
  std::string opml = R"(<?xml version="1.0"?><opml version="2.0"><body>)";
  for (std::size_t i = 0; i < kFeeds; ++i)
    opml += fmt::format(R"(<outline text="F{}" xmlUrl="{}"/>)", i, site + "/f/" + std::to_string(i));
  for (int i = 0; i < 5; ++i) opml += fmt::format(R"(<outline text="Again" xmlUrl="{}"/>)", site + "/f/" + std::to_string(i));
  opml += R"(<outline text="Local" xmlUrl="file:///etc/hosts"/></body></opml>)";
  const std::size_t outlines = kFeeds + 6;

  cv::testing::EventStream events(app);
  ASSERT_TRUE(events.subscribed());

  std::atomic<bool> imported{false};
  std::optional<httplib::Result> result;
  auto started = std::chrono::steady_clock::now();
  std::thread importer([&] {
    auto c = app.client();
    c.set_read_timeout(std::chrono::seconds(120));
    result.emplace(c.Post("/invoke/import_opml", json{{"input", {{"content", opml}}}}.dump(), "application/json"));
    imported = true;
  });
  // Ending the program ends the event stream and any call still waiting. Killed: its quitting
  // is not what this test looks at.
  struct Joined {
    std::function<void()> end;
    ~Joined() { end(); }
  } joined{[&] {
    app.kill_hard();
    if (importer.joinable()) importer.join();
  }};

  std::vector<std::chrono::steady_clock::duration> waits;
  while (!imported) {
    auto asked = std::chrono::steady_clock::now();
    auto feeds = app.invoke("get_feeds", "{}");
    waits.push_back(std::chrono::steady_clock::now() - asked);
    if (!feeds || feeds->status != 200) {
      ADD_FAILURE() << "get_feeds did not answer";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto took = std::chrono::steady_clock::now() - started;
  std::sort(waits.begin(), waits.end());
  ASSERT_FALSE(waits.empty());
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto ms = [](auto d) { return static_cast<long long>(duration_cast<milliseconds>(d).count()); };
  const auto worst = waits.back(), median = waits[waits.size() / 2], tenth = waits[waits.size() * 9 / 10];
  std::fprintf(stderr, "import of %zu outlines: %lld ms; %zu feed lists, median %lld ms, 90%% within %lld ms, worst %lld ms\n",
               kFeeds, ms(took), waits.size(), ms(median), ms(tenth), ms(worst));
  importer.join();
  // The feed list waited 28 s and more when the import held the lock through all its inserts.
  // Now it waits for one batch at most: milliseconds when idle, up to seconds on a busy disk or
  // beside other suites. The bounds tell the two apart, not how fast the list is: each is set
  // against the import's own time on the same machine, which load stretches alike.
  EXPECT_LT(worst, took / 2) << "the feed list waited for much of the import";
  EXPECT_LT(median, took / 4) << "the feed list waited on the import most of the time";

  ASSERT_TRUE(*result);
  ASSERT_EQ((*result)->status, 200) << (*result)->body.substr(0, 200);
  auto answer = json::parse((*result)->body);
  ASSERT_EQ(answer["added"].size(), kFeeds);
  EXPECT_EQ(answer["added"][7], "F7 (" + site + "/f/7)");
  EXPECT_EQ(answer["failed"], json::array());
  ASSERT_EQ(answer["skipped"].size(), 5u);
  EXPECT_EQ(answer["skipped"][4], "Again (" + site + "/f/4) - already exists");
  EXPECT_EQ(answer["invalid"], json::array({"Local (file:///etc/hosts) - not an http or https address"}));

  auto exported = app.invoke("export_opml", "{}");
  ASSERT_TRUE(exported);
  EXPECT_EQ(json::parse(exported->body)["count"], kFeeds);
  auto listed = app.invoke("get_feeds", R"({"input":{"limit":1}})");
  ASSERT_TRUE(listed);
  auto first = json::parse(listed->body);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0]["last_fetch_error"], nullptr);  // each feed's fetch ended and was stored

  // The last events may still be on their way.
  EXPECT_TRUE(cv::testing::wait_until([&] { return events.payloads("feed:imported").size() >= kFeeds; },
                                      std::chrono::seconds(60)));
  const auto imported_events = events.payloads("feed:imported");
  std::size_t last_count = 0;
  for (const auto& payload : imported_events) {
    EXPECT_EQ(payload["total_feeds"], outlines);
    last_count = std::max(last_count, payload["total_imported"].get<std::size_t>());
  }
  EXPECT_EQ(imported_events.size(), kFeeds);
  EXPECT_EQ(last_count, kFeeds);  // the page reaches "N of N"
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
  EXPECT_EQ(result["skipped"], json::array()) << imported->body;
  EXPECT_FALSE(result["invalid"].empty()) << imported->body;
  for (const auto& invalid : result["invalid"])
    EXPECT_TRUE(invalid.get<std::string>().ends_with(" - invalid URL")) << invalid;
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
