#include "platform/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/compressed.hpp"
#include "support/held_answer.hpp"
#include "support/loopback_server.hpp"
#include "support/refusing_port.hpp"
#include "support/scripted_server.hpp"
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
using cv::testing::ScriptedServer;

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

// The client's redirects, credentials and decoding beside libcurl's own: the same table of cases
// goes through a plain easy handle that follows redirects and decodes bodies itself (set up as
// the client's transfers were before they did these things themselves) and through the client,
// against the same scripted hosts. The final address, status, body bytes and every request each
// host saw must agree, except in the cases named as bounds below.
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
  // A page whose middle repeats itself, each coding's stream carrying a run that the next one
  // shrinks: every stage gives much more than it takes.
  const std::string bursts = feed.substr(0, feed.size() / 2) + std::string(256u << 10, 'r') + feed.substr(feed.size() / 2);
  auto in_bursts = [&bursts](const std::vector<std::string>& codings) {
    return cv::testing::coded_in_bursts(bursts, codings, 256u << 10);
  };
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
      {"br then zstd, in bursts", at_a + "/brzstd-bursts", coded({"br, zstd"}, in_bursts({"br", "zstd"}))},
      {"gzip then zstd, in bursts", at_a + "/gzzstd-bursts", coded({"gzip", "zstd"}, in_bursts({"gzip", "zstd"}))},
      {"zstd twice, in bursts", at_a + "/zstdzstd-bursts", coded({"zstd, zstd"}, in_bursts({"zstd", "zstd"}))},
      {"zstd then br, in bursts", at_a + "/zstdbr-bursts", coded({"zstd, br"}, in_bursts({"zstd", "br"}))},
      {"five codings, in bursts", at_a + "/five-bursts",
       coded({"zstd, deflate, br, gzip, zstd"}, in_bursts({"zstd", "deflate", "br", "gzip", "zstd"}))},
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
