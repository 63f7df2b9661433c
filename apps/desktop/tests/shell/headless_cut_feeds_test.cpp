// Feeds whose download ends early (a dropped connection, a server that stops writing), read by
// the real program from a site on loopback: what it stores wherever the cut falls.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_process.hpp"
#include "support/loopback_server.hpp"

namespace {

using cv::testing::HeadlessProcess;
using nlohmann::json;

// Documents whose item addresses carry "{0}", so that every subscription of the test has its own
// (an address stored under one feed is skipped in all the others).
struct Document {
  const char* name;
  std::string text;
  std::string last_record_end;  // what ends the last whole item or entry ("" for none)
  std::vector<std::string> urls;
};

const std::vector<Document>& documents() {
  static const std::vector<Document> docs = {
      {"RSS 2.0",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">\n <channel>\n  <title>Cut</title>\n"
       "  <item><title>One</title><link>http://t.example/{0}/1</link><description>First.</description></item>\n"
       "  <item><title>Two</title><link>http://t.example/{0}/2</link>"
       "<description><![CDATA[<p>Second, in full.</p>]]></description></item>\n </channel>\n</rss>\n",
       "</item>",
       {"http://t.example/{0}/1", "http://t.example/{0}/2"}},
      {"RSS 2.0 with channel elements, comments and an instruction after the items",
       "<rss version=\"2.0\"><channel><title>Cut</title>"
       "<item><title>One</title><link>http://t.example/{0}/1</link></item>"
       "<item><title>Two</title><link>http://t.example/{0}/2</link></item>\r\n"
       "<copyright><![CDATA[(c) Example]]></copyright><!-- built in 0.02 s --></channel>"
       "</rss><!-- cached --><?served by=\"x\"?>\n\n",
       "</item>",
       {"http://t.example/{0}/1", "http://t.example/{0}/2"}},
      {"RSS 1.0",
       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
       "<channel><title>Cut</title></channel>"
       "<item rdf:about=\"http://t.example/{0}/1\"><title>One</title><link>http://t.example/{0}/1</link></item>"
       "<item rdf:about=\"http://t.example/{0}/2\"><title>Two</title><link>http://t.example/{0}/2</link></item>\n"
       "</rdf:RDF>",
       "</item>",
       {"http://t.example/{0}/1", "http://t.example/{0}/2"}},
      {"Atom",
       "<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Cut</title>"
       "<entry><title>One</title><link href=\"http://t.example/{0}/1\"/></entry>"
       "<entry><title>Two</title><link href=\"http://t.example/{0}/2\"/><summary>S</summary></entry>\n"
       "<!-- end -->\n</feed>",
       "</entry>",
       {"http://t.example/{0}/1", "http://t.example/{0}/2"}},
      {"RSS 2.0 without items",
       "<rss version=\"2.0\"><channel><title>Cut</title><link>http://t.example/</link></channel></rss>",
       "</link>",
       {}},
  };
  return docs;
}

struct Site {
  std::mutex mutex;
  std::map<std::string, std::string> bodies;  // by path
  cv::testing::LoopbackServer server;

  Site() {
    server.server.Get(R"(/doc/\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(bodies[req.path], "application/rss+xml; charset=utf-8");
    });
    server.start();
  }
  std::string serve(const std::string& body) {
    std::lock_guard lock(mutex);
    const std::string path = fmt::format("/doc/{}", bodies.size());
    bodies[path] = body;
    return server.url(path);
  }
};

// What a subscription to the body stores: its title and its articles' addresses, or the error
// text it answers.
std::string subscribe(const HeadlessProcess& app, Site& site, const std::string& body) {
  const std::string url = site.serve(body);
  auto added = app.invoke("add_feed", json{{"input", {{"url", url}}}}.dump());
  if (!added) return "no answer";
  if (added->status != 200) {
    std::string text = json::parse(added->body).get<std::string>();
    if (auto at = text.find(url); at != std::string::npos) text.replace(at, url.size(), "URL");
    return "error: " + text;
  }
  json feed = json::parse(added->body);
  auto listed = app.invoke("get_articles", json{{"input", {{"feedId", feed["id"]}}}}.dump());
  if (!listed || listed->status != 200) return "no articles answer";
  // The list's order among items without dates is not the document's: the addresses are sorted,
  // which for these documents is their order.
  std::set<std::string> urls;
  for (const auto& a : json::parse(listed->body)) urls.insert(a["url"].get<std::string>());
  std::string out = feed["title"].get<std::string>() + ":";
  for (const auto& u : urls) out += " " + u;
  return out;
}

std::string stored(const std::vector<std::string>& urls, int k) {
  std::string out = "Cut:";
  for (const auto& u : urls) out += " " + fmt::format(fmt::runtime(u), k);
  return out;
}

// Every cut after the last whole item, byte by byte to the end of the document, keeps every item;
// a cut inside an item keeps those before it, and a page that is no feed is refused however it ends.
TEST(HeadlessCutFeeds, ACutAfterTheLastWholeItemKeepsEveryItem) {
  Site site;
  HeadlessProcess app;
  int k = 0;
  for (const Document& d : documents()) {
    const std::string probe = fmt::format(fmt::runtime(d.text), 0);
    const std::size_t from = probe.rfind(d.last_record_end) + d.last_record_end.size();
    for (std::size_t cut = from; cut <= probe.size(); ++cut) {
      ++k;
      const std::string text = fmt::format(fmt::runtime(d.text), k);
      // The documents' lengths do not depend on k past the last item: the cut is the same bytes.
      const std::size_t at = cut + (text.size() - probe.size());
      EXPECT_EQ(subscribe(app, site, text.substr(0, at)), stored(d.urls, k))
          << d.name << ", cut before \"" << text.substr(at) << "\"";
    }
  }

  // Cuts inside the last item, each of its kinds of markup: the item is dropped, the one before
  // it kept.
  const Document& rss = documents()[0];
  for (const char* after : {"<title>Tw", "<link>http://t.example/{0}/2</li", "<![CDATA[<p>Sec",
                                   "<![CDA", "]]></description></it", "]]></description></item"}) {
    ++k;
    const std::string text = fmt::format(fmt::runtime(rss.text), k);
    const std::string mark = fmt::format(fmt::runtime(after), k);
    const std::size_t at = text.find(mark);
    ASSERT_NE(at, std::string::npos) << mark;
    EXPECT_EQ(subscribe(app, site, text.substr(0, at + mark.size())), stored({rss.urls[0]}, k))
        << "cut after \"" << mark << "\"";
  }

  const std::string page =
      "<!DOCTYPE html>\n<html><head><title>Not a feed</title></head><body><p>Hello</p><!-- x --></body></html>\n";
  for (std::size_t cut = page.find("</body>"); cut <= page.size(); ++cut)
    EXPECT_EQ(subscribe(app, site, page.substr(0, cut)),
              "error: Failed to parse feed: unsupported format (URL: URL): the page names no feed")
        << "a page cut before \"" << page.substr(cut) << "\"";
}

}  // namespace
