#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/compressed.hpp"
#include "support/held_answer.hpp"
#include "support/loopback_server.hpp"
#include "support/refusing_port.hpp"
#include "support/stalled_server.hpp"
#include "support/wait_until.hpp"

using cv::http::Client;
using cv::http::ErrorKind;
using cv::http::Request;
using cv::testing::brotli_compressed;
using cv::testing::brotli_windowed;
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

// The answers that must come too late are held until the test ends: only a timer of the
// client's can end those requests first (held past two minutes, they come, and the request
// would succeed). A head that must come in time has seconds, as a loaded machine may take.
TEST(Http, TimeOutsBeforeAndAfterTheHead) {
  cv::testing::HeldAnswer held;
  cv::testing::LoopbackServer s;
  s.server.Get("/slow-head", [&held](const httplib::Request&, httplib::Response& res) {
    held.wait();
    res.set_content("late", "text/plain");
  });
  s.server.Get("/held-body", [&held](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&held](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      held.wait();
      sink.done();
      return true;
    });
  });
  s.server.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));  // past the head's time-out
      sink.done();
      return true;
    });
  });
  const auto letting_go = held.released_on_exit();
  s.start();
  Client client;

  Request head = get(s.url("/slow-head"));
  head.head_timeout = std::chrono::milliseconds(200);
  head.timeout = std::chrono::minutes(5);  // no other timer than the head's ends it while held
  auto e = send_failure(client, head);
  EXPECT_EQ(e.kind(), ErrorKind::Timeout);
  EXPECT_EQ(std::string(e.what()),
            "error sending request for url (" + s.url("/slow-head") + "): operation timed out");

  Request whole = get(s.url("/slow-head"));
  whole.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(send_failure(client, whole).kind(), ErrorKind::Timeout);

  // The head timer stops once the head is in: a slow body only meets the whole-request limit.
  Request body = get(s.url("/slow-body"));
  body.head_timeout = std::chrono::seconds(2);
  EXPECT_EQ(client.send(body).body, "first");
  Request held_body = get(s.url("/held-body"));
  held_body.head_timeout = std::chrono::seconds(2);
  held_body.timeout = std::chrono::seconds(3);
  auto be = send_failure(client, held_body);
  EXPECT_EQ(be.kind(), ErrorKind::Body);
  EXPECT_FALSE(be.before_response());
  EXPECT_EQ(std::string(be.what()),
            "error decoding response body for url (" + s.url("/held-body") + "): operation timed out");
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
  // A zstd frame a decoder skips: its magic number, then the length of what it skips.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x05\x00\x00\x00", 8) + "skip!";
  std::string br_five = text;
  for (int i = 0; i < 5; ++i) br_five = brotli_windowed(br_five, 24);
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
      {"br, a 16 MiB window", "br", brotli_windowed(text, 24), true, text, ""},
      {"zstd, an 8 MiB window", "zstd", zstd_compressed(text, 3, 23), true, text, ""},
      {"zstd frames one after another", "zstd",
       zstd_compressed(text.substr(0, 5000)) + skippable + zstd_compressed(text.substr(5000), 3, 23), true, text, ""},
      {"br five times, 16 MiB windows", "br, br, br, br, br", br_five, true, text, ""},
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

// Bodies over their cap, or whole but for their end, each coming in one read that decodes to
// megabytes: bulk transfers give way turn by turn while one of the user's waits, so the refusal
// comes as libcurl hands a transfer the rest of its read, going on after it gave way. Either way
// it is the transfer's failure. Before, a refusal made then was lost, and libcurl ended the
// transfer well, its body cut short.
TEST(Http, BodiesRefusedAfterGivingWayAreFailuresInEveryCoding) {
  const std::string zeros(4u << 20, '\0');
  const std::string gz = gzipped(zeros), zlib = compressed(zeros, 15);
  // The checksums at their ends no longer match what they decode to.
  std::string spoiled_gz = gz, spoiled_zlib = zlib;
  for (std::size_t i = 8; i > 4; --i) spoiled_gz[gz.size() - i] = static_cast<char>(~spoiled_gz[gz.size() - i]);
  for (std::size_t i = 4; i > 0; --i) spoiled_zlib[zlib.size() - i] = static_cast<char>(~spoiled_zlib[zlib.size() - i]);
  const std::string junk = "not a frame";
  const std::string over_cap = "response body exceeds the limit of 1048576 bytes";
  const std::string corrupt = "Error while processing content unencoding: ";
  struct Case {
    const char* name;
    const char* coding;
    std::string sent;
    std::size_t cap;
    std::string failure;  // the start of the error's detail
  };
  const std::vector<Case> cases = {
      {"gzip over the cap", "gzip", gz, 1u << 20, over_cap},
      {"deflate over the cap", "deflate", zlib, 1u << 20, over_cap},
      {"br over the cap", "br", brotli_compressed(zeros), 1u << 20, over_cap},
      {"zstd over the cap", "zstd", zstd_compressed(zeros), 1u << 20, over_cap},
      {"gzip then br over the cap", "gzip, br", brotli_compressed(gz), 1u << 20, over_cap},
      {"gzip with a wrong check", "gzip", spoiled_gz, 64u << 20, corrupt},
      {"deflate with a wrong check", "deflate", spoiled_zlib, 64u << 20, corrupt},
      {"br with bytes after its end", "br", brotli_compressed(zeros) + junk, 64u << 20, corrupt},
      {"zstd with bytes after its frame", "zstd", zstd_compressed(zeros) + junk, 64u << 20, corrupt},
      {"gzip with a wrong check, then br", "gzip, br", brotli_compressed(spoiled_gz), 64u << 20, corrupt},
  };
  cv::testing::LoopbackServer s;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    s.server.Get("/" + std::to_string(i), [&c = cases[i]](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", c.coding);
      res.set_content(c.sent, "application/octet-stream");
    });
  }
  s.start();
  cv::testing::StalledServer silent;
  const Client bulk(cv::http::ClientOptions{.transfer_class = cv::http::TransferClass::Bulk});
  const Client user;
  auto user_ended = std::make_shared<std::atomic<bool>>(false);
  for (const bool user_waits : {false, true}) {
    const std::string round = user_waits ? "while the user's waits" : "alone";
    if (user_waits) {
      Request waits = get(silent.url(0));
      waits.timeout = std::chrono::minutes(2);
      user.start(waits, [user_ended](cv::http::Outcome) { user_ended->store(true); });
      ASSERT_TRUE(cv::testing::wait_until([&] { return silent.held() == 1; }, std::chrono::seconds(10)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Request req = get(s.url("/" + std::to_string(i)));
      req.max_body = c.cap;
      const auto e = send_failure(bulk, req);
      EXPECT_EQ(e.kind(), ErrorKind::Body) << round << ": " << c.name << ": " << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("error decoding response body for url (" + req.url + "): " + c.failure))
          << round << ": " << c.name << ": " << e.what();
    }
  }
  EXPECT_FALSE(user_ended->load()) << "the user's transfer ended: nothing gave way to it";
}

TEST(Http, ConnectionRefusedNamesTheOsError) {
  cv::testing::RefusingPort refusing;
  Client client;
  auto e = send_failure(client, get(refusing.base() + "/"));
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
