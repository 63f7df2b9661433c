#include "platform/http.hpp"

#include <gtest/gtest.h>

#include "support/compressed.hpp"
#include "support/loopback_server.hpp"

using cv::http::Client;
using cv::http::ErrorKind;
using cv::http::Request;
using cv::testing::brotli_compressed;
using cv::testing::compressed;
using cv::testing::zstd_compressed;
using cv::testing::gzipped;

namespace {

cv::http::Error send_failure(const Client& client, const Request& req) {
  try {
    client.send(req);
  } catch (const cv::http::Error& e) {
    return e;
  }
  ADD_FAILURE() << "request to " << req.url << " succeeded";
  return cv::http::Error(ErrorKind::Status, "");
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

}  // namespace

TEST(Http, RedirectsAreFollowedUpToTheLimit) {
  cv::testing::LoopbackServer s;
  s.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
      res.set_header("X-Final", "yes");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  s.start();
  Client client;
  auto ok = client.send(get(s.url("/hop/10")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "arrived");
  EXPECT_EQ(ok.url, s.url("/hop/0"));
  EXPECT_EQ(ok.header("x-final"), "yes");
  EXPECT_FALSE(ok.header("location").has_value()) << "headers of redirect hops leak";

  auto e = send_failure(client, get(s.url("/hop/11")));
  EXPECT_EQ(e.kind(), ErrorKind::Redirect);
  EXPECT_EQ(std::string(e.what()),
            "error following redirect for url (" + s.url("/hop/11") + "): too many redirects");

  Request no_follow = get(s.url("/hop/3"));
  no_follow.follow_redirects = false;
  auto r = client.send(no_follow);
  EXPECT_EQ(r.status, 302);
}

// Each hop of a redirect is a request of its own: a 301, 302 or 303 turns a POST into a GET
// without its body (a 303 any method), 307 and 308 resend it as it was, and credentials stay
// with the site they were given to. The other site is named, so its hop's host is looked up.
TEST(Http, RedirectHopsAreRequestsOfTheirOwn) {
  cv::testing::LoopbackServer other;
  other.server.Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("GET auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  other.start();
  cv::testing::LoopbackServer s;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body + " auth=" + req.get_header_value("Authorization"), "text/plain");
  };
  s.server.Get("/seen", echo);
  s.server.Post("/seen", echo);
  s.server.Put("/seen", echo);
  s.server.Post(R"(/code/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "../seen");
  });
  s.server.Put("/code/303", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/seen");
  });
  s.server.Get("/elsewhere", [&other](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(other.port()) + "/seen");
  });
  s.server.Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/seen"); });
  s.start();
  Client client;
  struct Case {
    const char* method;
    const char* path;
    const char* arrives;
  } cases[] = {
      {"POST", "/code/301", "GET  auth=key"},         {"POST", "/code/302", "GET  auth=key"},
      {"POST", "/code/303", "GET  auth=key"},         {"PUT", "/code/303", "GET  auth=key"},
      {"POST", "/code/307", "POST form=1 auth=key"}, {"POST", "/code/308", "POST form=1 auth=key"},
      {"GET", "/here", "GET  auth=key"},             {"GET", "/elsewhere", "GET auth="},
  };
  for (const auto& c : cases) {
    Request req = get(s.url(c.path));
    req.method = c.method;
    if (req.method != "GET") {
      req.body = "form=1";
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    req.headers.emplace_back("Authorization", "key");
    auto r = client.send(req);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.arrives) << c.method << " " << c.path;
  }
}

TEST(Http, OnlyHttpAndHttpsAreFetched) {
  cv::testing::LoopbackServer s;
  s.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  s.server.Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("p", "text/plain"); });
  s.start();
  Client client;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "/relative"}) {
    auto e = send_failure(client, get(url));
    EXPECT_EQ(e.kind(), ErrorKind::Builder) << url;
    EXPECT_TRUE(e.before_response());
  }
  auto e = send_failure(client, get(s.url("/to-file")));
  EXPECT_EQ(e.kind(), ErrorKind::Redirect);
  EXPECT_NE(std::string(e.what()).find("URL scheme is not allowed"), std::string::npos) << e.what();
  // Upper-case schemes are still http.
  EXPECT_EQ(client.send(get("HTTP://127.0.0.1:" + std::to_string(s.port()) + "/plain")).body, "p");
}

TEST(Http, TimeOutsBeforeAndAfterTheHead) {
  cv::testing::LoopbackServer s;
  s.server.Get("/slow-head", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  s.server.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      sink.done();
      return true;
    });
  });
  s.start();
  Client client;

  Request head = get(s.url("/slow-head"));
  head.head_timeout = std::chrono::milliseconds(200);
  auto t0 = std::chrono::steady_clock::now();
  auto e = send_failure(client, head);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_EQ(e.kind(), ErrorKind::Timeout);
  EXPECT_EQ(std::string(e.what()),
            "error sending request for url (" + s.url("/slow-head") + "): operation timed out");

  Request whole = get(s.url("/slow-head"));
  whole.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(send_failure(client, whole).kind(), ErrorKind::Timeout);

  // The head timer stops once the head is in: a slow body only meets the whole-request limit.
  Request body = get(s.url("/slow-body"));
  body.head_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(client.send(body).body, "first");
  body.timeout = std::chrono::milliseconds(500);
  auto be = send_failure(client, body);
  EXPECT_EQ(be.kind(), ErrorKind::Body);
  EXPECT_FALSE(be.before_response());
  EXPECT_EQ(std::string(be.what()),
            "error decoding response body for url (" + s.url("/slow-body") + "): operation timed out");
}

TEST(Http, BodyCapIsAFailure) {
  cv::testing::LoopbackServer s;
  s.server.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "text/plain");
  });
  // 1,000 bytes decoded from far fewer: the cap is on what the body decodes to.
  s.server.Get("/gzipped", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipped(std::string(1000, 'x')), "application/octet-stream");
  });
  s.server.Get("/twice", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip, br, zstd");
    res.set_content(zstd_compressed(brotli_compressed(gzipped(std::string(1000, 'x')))), "application/octet-stream");
  });
  s.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 4000) {
        sink.done();
        return true;
      }
      std::string part(500, 'y');
      sink.write(part.data(), part.size());
      return true;
    });
  });
  s.start();
  Client client;
  for (const char* path : {"/sized", "/chunked", "/gzipped", "/twice"}) {
    Request r = get(s.url(path));
    r.max_body = 999;
    auto e = send_failure(client, r);
    EXPECT_EQ(e.kind(), ErrorKind::Body) << path;
    EXPECT_NE(std::string(e.what()).find("exceeds the limit of 999 bytes"), std::string::npos) << e.what();
  }
  for (const char* path : {"/sized", "/gzipped", "/twice"}) {
    Request exact = get(s.url(path));
    exact.max_body = 1000;
    EXPECT_EQ(client.send(exact).body, std::string(1000, 'x')) << path;
  }
}

// Bodies come in gzip, deflate, br or zstd, or in several of them one after another, asked for
// or not, and arrive as the server had them before it compressed them, whether kept whole or
// handed to a sink piece by piece; one that cannot be decoded is a failure of its own, never a
// body.
TEST(Http, CompressedBodiesArriveDecoded) {
  // Over a megabyte, of many kinds of bytes: it decodes in many steps and arrives in many reads.
  std::string text;
  for (int i = 0; text.size() < (1200u << 10); ++i)
    text += "<item><title>Entry " + std::to_string(i * 7919 % 100003) + "</title>" + std::string(i % 37, char(i)) + "\n";
  const std::string gz = gzipped(text);
  std::string corrupt = gz;
  for (std::size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  struct Case {
    const char* name;
    const char* coding;  // the Content-Encoding sent, if any
    std::string sent;
    bool chunked;
    std::string want;     // the body, or else
    std::string failure;  // the start of the error's detail
  };
  const std::vector<Case> cases = {
      {"identity", nullptr, text, false, text, ""},
      {"identity named", "identity", text, false, text, ""},
      {"gzip", "gzip", gz, false, text, ""},
      {"gzip, chunked in small pieces", "GZip", gz, true, text, ""},
      {"x-gzip", "x-gzip", gz, false, text, ""},
      {"deflate, zlib-wrapped", "deflate", compressed(text, 15), false, text, ""},
      {"deflate, bare", "deflate", compressed(text, -15), true, text, ""},
      {"gzip members one after another", "gzip", gzipped(text.substr(0, 5000)) + gzipped(text.substr(5000)), true, text, ""},
      {"gzip with bytes after its end", "gzip", gz + std::string(16, '\0'), false, text, ""},
      {"empty gzip", "gzip", gzipped(""), false, "", ""},
      {"corrupt gzip", "gzip", corrupt, false, "", "Error while processing content unencoding: "},
      {"not gzip at all", "gzip", text, false, "", "Error while processing content unencoding: incorrect header check"},
      {"none", "none", text, false, text, ""},
      {"br, not asked for", "br", brotli_compressed(text), true, text, ""},
      {"zstd, not asked for", "zstd", zstd_compressed(text), true, text, ""},
      {"gzip twice", "gzip, gzip", gzipped(gz), true, text, ""},
      {"gzip, then br, then zstd", "gzip, br, zstd", zstd_compressed(brotli_compressed(gz)), true, text, ""},
      {"corrupt br", "br", text, false, "", "Error while processing content unencoding: "},
      {"corrupt within two codings", "gzip, gzip", gzipped(corrupt), false, "", "Error while processing content unencoding: "},
      {"a coding unknown", "gzip, compress", gz, false, "", "Unrecognized content encoding type: compress"},
  };
  cv::testing::LoopbackServer s;
  std::string accepted;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    s.server.Get("/" + std::to_string(i), [&c = cases[i], &accepted](const httplib::Request& req, httplib::Response& res) {
      accepted = req.get_header_value("Accept-Encoding");
      if (c.coding) res.set_header("Content-Encoding", c.coding);
      // A type the server does not compress on its own.
      if (!c.chunked) return res.set_content(c.sent, "application/octet-stream");
      res.set_chunked_content_provider("application/octet-stream", [&c](size_t offset, httplib::DataSink& sink) {
        if (offset >= c.sent.size()) {
          sink.done();
          return true;
        }
        // Pieces of 1 to 4,000 bytes: the smallest split a header across reads.
        const std::size_t n = std::min(c.sent.size() - offset, std::size_t{1} + offset * 31 % 4000);
        sink.write(c.sent.data() + offset, n);
        return true;
      });
    });
  }
  s.start();
  Client client;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Request req = get(s.url("/" + std::to_string(i)));
    std::string streamed;
    const auto sink = [&](const cv::http::Response&, std::string_view bytes) {
      streamed += bytes;
      return true;
    };
    if (c.failure.empty()) {
      const auto r = client.send(req);
      EXPECT_EQ(r.body.size(), c.want.size()) << c.name;
      EXPECT_TRUE(r.body == c.want) << c.name;
      EXPECT_EQ(client.send_to(req, sink).body, "") << c.name;
      EXPECT_TRUE(streamed == c.want) << c.name << ": streamed " << streamed.size() << " bytes";
    } else {
      const auto e = send_failure(client, req);
      EXPECT_EQ(e.kind(), ErrorKind::Body) << c.name;
      EXPECT_TRUE(std::string(e.what()).starts_with("error decoding response body for url (" + req.url + "): " + c.failure))
          << c.name << ": " << e.what();
    }
    EXPECT_EQ(accepted, "gzip, deflate") << c.name;
  }
}

TEST(Http, ConnectionRefusedNamesTheOsError) {
  int port;
  {
    cv::testing::LoopbackServer s;
    s.start();
    port = s.port();
  }
  Client client;
  auto e = send_failure(client, get("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(e.kind(), ErrorKind::Connect);
  EXPECT_NE(std::string(e.what()).find("(os error 111)"), std::string::npos) << e.what();
}

TEST(Http, TextDecodingByBomThenCharsetThenUtf8) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"utf8 default", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"bad utf8 bytes", "a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"latin1 label reads as windows-1252", "\x93q\x94 caf\xE9", "text/html; charset=ISO-8859-1",
       "\xE2\x80\x9Cq\xE2\x80\x9D caf\xC3\xA9"},
      {"quoted upper-case gbk", "\xC4\xE3\xBA\xC3", "application/xml; Charset=\"GBK\"", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"shift_jis", "\x82\xA0", "text/xml;charset=shift_jis", "\xE3\x81\x82"},
      {"unknown charset is utf8", "caf\xC3\xA9", "text/xml; charset=klingon", "caf\xC3\xA9"},
      {"utf8 bom wins over header", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/xml; charset=iso-8859-1", "caf\xC3\xA9"},
      {"utf16le bom", std::string("\xFF\xFE" "h\0i\0", 6), std::nullopt, "hi"},
      {"utf16be bom", std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=utf-8", "hi"},
      {"truncated gbk pair", "ok\xC4", "text/plain; charset=gbk", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::http::decode_text(c.body, c.content_type), c.want) << c.name;

  cv::testing::LoopbackServer s;
  s.server.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?><t>\xC4\xE3</t>", "text/xml; charset=gbk");
  });
  s.start();
  Client client;
  EXPECT_EQ(client.send(get(s.url("/gbk"))).text(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><t>\xE4\xBD\xA0</t>");
}

TEST(Http, RedactsUserInfo) {
  EXPECT_EQ(cv::http::redact_url("https://bob:secret@example.com/feed?x=1"), "https://example.com/feed?x=1");
  EXPECT_EQ(cv::http::redact_url("http://bob@example.com"), "http://example.com");
  EXPECT_EQ(cv::http::redact_url("http://example.com/a@b"), "http://example.com/a@b");
  EXPECT_EQ(cv::http::redact_url("not a url"), "not a url");

  Client client;
  auto e = send_failure(client, get("file://bob:secret@host/x"));
  EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
}

TEST(Http, SharedClientIsSafeAcrossThreads) {
  cv::testing::LoopbackServer s;
  s.server.Get("/n", [](const httplib::Request&, httplib::Response& res) { res.set_content("n", "text/plain"); });
  s.start();
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (client.send(get(s.url("/n"))).body == "n") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
}
