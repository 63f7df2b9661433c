// The client's redirects, credentials and decoding beside libcurl's own: the same table of cases
// goes through a plain easy handle that follows redirects and decodes bodies itself (set up as
// the client's transfers were before they did these things themselves) and through the client,
// against the same scripted hosts. The final address, status, body bytes and every request each
// host saw must agree, except in the cases named as bounds below.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "support/compressed.hpp"
#include "support/scripted_server.hpp"

using cv::testing::ScriptedServer;

namespace {

using Seen = ScriptedServer::Seen;

struct Outcome {
  bool ok = false;
  std::string url;
  long status = 0;
  std::string body;
  std::vector<Seen> seen_a, seen_b;
};

// A time-out well past what any case that ends takes, short enough for those that never do.
constexpr long kTimeoutMs = 2000;

struct Headers {
  std::vector<std::pair<std::string, std::string>> list;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl following and decoding on its own.
Outcome through_libcurl(const std::string& url, const Headers& headers) {
  Outcome out;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers.list) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  out.ok = curl_easy_perform(c) == CURLE_OK;
  char* eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) out.url = eff;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return out;
}

Outcome through_client(const std::string& url, const Headers& headers) {
  Outcome out;
  cv::http::Client client(cv::http::ClientOptions{std::chrono::milliseconds(kTimeoutMs)});
  cv::http::Request req;
  req.url = url;
  req.headers = headers.list;
  try {
    auto r = client.send(req);
    out.ok = true;
    out.url = r.url;
    out.status = r.status;
    out.body = r.body;
  } catch (const cv::http::Error&) {
  }
  return out;
}

std::string head(int status, const std::vector<std::string>& lines, std::size_t length, bool close = true) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& l : lines) h += l + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) h += "Connection: close\r\n";
  return h + "\r\n";
}

ScriptedServer::Reply answer(int status, const std::vector<std::string>& lines, const std::string& body = {}) {
  return {head(status, lines, body.size()) + body, false};
}

std::string text_of_feed() {
  std::string t = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Reference</title>\n";
  for (int i = 0; i < 400; ++i) t += "<item><title>Entry " + std::to_string(i * 7919 % 1009) + "</title></item>\n";
  return t + "</channel></rss>\n";
}

}  // namespace

TEST(HttpReference, RedirectsCredentialsAndCodingsAsLibcurlHasThem) {
  ScriptedServer a, b;
  const std::string pa = std::to_string(a.port()), pb = std::to_string(b.port());
  const std::string at_a = "http://127.0.0.1:" + pa, at_b = "http://127.0.0.1:" + pb,
                    a_by_name = "http://localhost:" + pa;
  const std::string feed = text_of_feed();
  const std::string gz = cv::testing::gzipped(feed);
  a.on("/final", answer(200, {"Content-Type: text/plain"}, "arrived at a"));
  b.on("/final", answer(200, {"Content-Type: text/plain"}, "arrived at b"));
  a.on("/final?q=1", answer(200, {}, "query"));
  a.on("/a%20b", answer(200, {}, "spaced"));
  a.on("/back", answer(302, {"Location: " + at_a + "/final"}));

  struct Case {
    const char* name;
    std::string start;  // address asked for, on a
    ScriptedServer::Reply reply;
    Headers headers = {};
    // Set where the client differs from libcurl on purpose: why.
    const char* differs = nullptr;
  };
  auto redirect = [](int status, const std::string& location) {
    return answer(status, {"Location: " + location}, "<a>moved</a>");
  };
  auto coded = [](const std::vector<std::string>& codings, const std::string& body) {
    std::vector<std::string> lines = {"Content-Type: application/octet-stream"};
    for (const auto& c : codings) lines.push_back("Content-Encoding: " + c);
    return answer(200, lines, body);
  };
  const std::string login = "http://user:secret@127.0.0.1:" + pa;
  std::vector<Case> cases = {
      // Status codes: every 3xx naming where to go is followed, the rest are answers.
      {"300", at_a + "/s300", redirect(300, "/final")},
      {"301", at_a + "/s301", redirect(301, "/final")},
      {"302", at_a + "/s302", redirect(302, "/final")},
      {"303", at_a + "/s303", redirect(303, "/final")},
      {"304 with a Location", at_a + "/s304", {head(304, {"Location: /final"}, 0), false}},
      {"305", at_a + "/s305", redirect(305, "/final")},
      {"306", at_a + "/s306", redirect(306, "/final")},
      {"307", at_a + "/s307", redirect(307, "/final")},
      {"308", at_a + "/s308", redirect(308, "/final")},
      {"399", at_a + "/s399", redirect(399, "/final")},
      {"302 without a Location", at_a + "/nowhere", answer(302, {}, "stay")},
      {"201 with a Location", at_a + "/created", answer(201, {"Location: /final"}, "made")},
      // Location forms.
      {"absolute", at_a + "/abs", redirect(302, at_a + "/final")},
      {"relative to the path", at_a + "/dir/rel", redirect(302, "../final")},
      {"scheme-relative", at_a + "/schemeless", redirect(302, "//127.0.0.1:" + pb + "/final")},
      {"query only", at_a + "/final?q=0", redirect(302, "?q=1")},
      {"with a space", at_a + "/space", redirect(302, "/a b")},
      {"two Location headers", at_a + "/two", answer(302, {"Location: /final", "Location: " + at_b + "/final"})},
      {"empty Location", at_a + "/empty", answer(302, {"Location:"}, "no hop")},
      {"blank Location", at_a + "/blank", answer(302, {"Location:    "}, "no hop")},
      {"blank Location, then one", at_a + "/blank-then", answer(302, {"Location: ", "Location: /final"})},
      {"to another port", at_a + "/away", redirect(301, at_b + "/final")},
      {"a refused scheme", at_a + "/ftp", redirect(302, "ftp://127.0.0.1/final")},
      // A login in the address, and credentials given as headers, across hosts and ports.
      {"login, same site", login + "/login-same", redirect(302, at_a + "/final")},
      {"login, relative", login + "/login-rel", redirect(302, "/final")},
      {"login, another host name", login + "/login-host", redirect(302, a_by_name + "/final")},
      {"login, another port", login + "/login-port", redirect(302, at_b + "/final")},
      {"login, away and back", login + "/login-back", redirect(302, at_b + "/back-to-a")},
      {"login encoded", "http://us%40er:p%3Ass@127.0.0.1:" + pa + "/login-enc", redirect(302, at_a + "/final")},
      {"login named by the Location", at_a + "/login-loc", redirect(302, "http://u2:p2@127.0.0.1:" + pa + "/final")},
      {"headers, same site", at_a + "/hdr-same", redirect(302, at_a + "/final"),
       {{{"Authorization", "Bearer key"}, {"Cookie", "c=1"}}}},
      {"headers, another port", at_a + "/hdr-port", redirect(302, at_b + "/final"),
       {{{"Authorization", "Bearer key"}, {"Cookie", "c=1"}}}},
      {"headers, away and back", at_a + "/hdr-back", redirect(302, at_b + "/back-to-a"),
       {{{"Authorization", "Bearer key"}}}},
      // Codings, asked for or not.
      {"plain", at_a + "/plain", coded({}, feed)},
      {"identity", at_a + "/identity", coded({"identity"}, feed)},
      {"none", at_a + "/none", coded({"none"}, feed)},
      {"None, upper case", at_a + "/None", coded({"None"}, feed)},
      {"gzip", at_a + "/gzip", coded({"gzip"}, gz)},
      {"x-gzip", at_a + "/x-gzip", coded({"x-gzip"}, gz)},
      {"deflate", at_a + "/deflate", coded({"deflate"}, cv::testing::compressed(feed, 15))},
      {"deflate, bare", at_a + "/deflate-bare", coded({"deflate"}, cv::testing::compressed(feed, -15))},
      {"br", at_a + "/br", coded({"br"}, cv::testing::brotli_compressed(feed))},
      {"zstd", at_a + "/zstd", coded({"zstd"}, cv::testing::zstd_compressed(feed))},
      {"zstd, two frames", at_a + "/zstd2",
       coded({"zstd"}, cv::testing::zstd_compressed(feed.substr(0, 999)) + cv::testing::zstd_compressed(feed.substr(999)))},
      {"gzip twice, one header", at_a + "/gzgz", coded({"gzip, gzip"}, cv::testing::gzipped(gz))},
      {"gzip twice, two headers", at_a + "/gz+gz", coded({"gzip", "gzip"}, cv::testing::gzipped(gz))},
      {"gzip then br", at_a + "/gzbr", coded({"gzip, br"}, cv::testing::brotli_compressed(gz))},
      {"br then zstd", at_a + "/brzstd", coded({"br", "zstd"}, cv::testing::zstd_compressed(cv::testing::brotli_compressed(feed)))},
      {"identity among codings", at_a + "/idgz", coded({"identity, gzip, none"}, gz)},
      {"five codings", at_a + "/five", coded({"identity, identity, identity, identity, gzip"}, gz)},
      {"six codings", at_a + "/six", coded({"identity, identity, identity, identity, identity, gzip"}, gz)},
      {"a coding unknown to both", at_a + "/compress", coded({"compress"}, feed)},
      {"an unknown coding, no body", at_a + "/compress-empty", coded({"compress"}, "")},
      {"gzip with bytes after it", at_a + "/gz-trailing", coded({"gzip"}, gz + "trailing"), {},
       "bytes after a gzip body are ignored, as gzip does; libcurl refused the body"},
      {"gzip members one after another", at_a + "/gz-members",
       coded({"gzip"}, cv::testing::gzipped(feed.substr(0, 999)) + cv::testing::gzipped(feed.substr(999))), {},
       "gzip members that follow each other join, as gzip has them; libcurl refused the body"},
      {"br with bytes after it", at_a + "/br-trailing", coded({"br"}, cv::testing::brotli_compressed(feed) + "x")},
      {"corrupt br", at_a + "/br-corrupt", coded({"br"}, feed)},
      {"zstd asking for a 16 MiB window", at_a + "/zstd-window", coded({"zstd"}, cv::testing::zstd_compressed(feed, 3, 24)),
       {}, "a bound: a zstd window over 8 MiB would be held outside the body room"},
      // Redirects whose own body never ends.
      {"stalled redirect body, connection to close", at_a + "/stall-close",
       {head(302, {"Location: /final"}, 1000) + "<html>", true}},
      {"stalled redirect body, chunked", at_a + "/stall-chunked",
       {"HTTP/1.1 302 Found\r\nLocation: /final\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<html", true}, {},
       "a redirect's body is never waited for; libcurl waited it out on a connection it kept"},
      {"stalled redirect body, connection kept", at_a + "/stall-kept",
       {head(302, {"Location: /final"}, 1000, false) + "<html>", true}, {},
       "a redirect's body is never waited for; libcurl waited it out on a connection it kept"},
  };
  b.on("/back-to-a", answer(302, {"Location: " + at_a + "/final"}));
  for (const Case& c : cases) {
    const std::string target = c.start.substr(c.start.find('/', c.start.find("//") + 2));
    a.on(target, c.reply);
  }

  std::size_t differing = 0;
  for (const Case& c : cases) {
    Outcome ref = through_libcurl(c.start, c.headers);
    ref.seen_a = a.take_seen();
    ref.seen_b = b.take_seen();
    Outcome ours = through_client(c.start, c.headers);
    ours.seen_a = a.take_seen();
    ours.seen_b = b.take_seen();
    auto seen_text = [](const std::vector<Seen>& seen) {
      std::string t;
      for (const auto& s : seen) t += "[" + s.line + " | " + s.authorization + " | " + s.cookie + "]";
      return t;
    };
    const bool same = ref.ok == ours.ok && ref.seen_a == ours.seen_a && ref.seen_b == ours.seen_b &&
                      (!ref.ok || (ref.url == ours.url && ref.status == ours.status && ref.body == ours.body));
    if (c.differs) {
      ++differing;
      EXPECT_FALSE(same) << c.name << ": named as differing (" << c.differs << "), yet the same as libcurl";
      continue;
    }
    EXPECT_TRUE(same) << c.name << "\n  libcurl: " << (ref.ok ? "ok " : "failed ") << ref.status << " " << ref.url
                      << " body " << ref.body.size() << " bytes, a saw " << seen_text(ref.seen_a) << ", b saw "
                      << seen_text(ref.seen_b) << "\n  client:  " << (ours.ok ? "ok " : "failed ") << ours.status
                      << " " << ours.url << " body " << ours.body.size() << " bytes, a saw " << seen_text(ours.seen_a)
                      << ", b saw " << seen_text(ours.seen_b);
  }
  EXPECT_EQ(differing, 5u);
}

// The cases where the client differs from libcurl, as the client has them.
TEST(HttpReference, WhereTheClientDiffers) {
  ScriptedServer a;
  const std::string at_a = "http://127.0.0.1:" + std::to_string(a.port());
  const std::string feed = text_of_feed();
  a.on("/final", answer(200, {}, "arrived"));
  a.on("/stall-kept", {head(302, {"Location: /final"}, 1000, false) + "<html>", true});
  a.on("/zstd-window", answer(200, {"Content-Encoding: zstd"}, cv::testing::zstd_compressed(feed, 3, 24)));
  a.on("/zstd-8m", answer(200, {"Content-Encoding: zstd"}, cv::testing::zstd_compressed(feed, 3, 23)));
  const auto start = std::chrono::steady_clock::now();
  const Outcome kept = through_client(at_a + "/stall-kept", {});
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.body, "arrived");
  // A client that read the stalled body would have waited for its own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
  EXPECT_FALSE(through_client(at_a + "/zstd-window", {}).ok);
  EXPECT_EQ(through_client(at_a + "/zstd-8m", {}).body, feed);
}
