/*
 * Checks which host and port a URL is looked up under, with nothing expected for address literals
 * and unreadable text, and how found addresses are written as entries for libcurl's resolve list.
 */
#include "platform/name_lookup.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

using cv::http::lookup_target;
using cv::http::LookupTarget;
using cv::http::resolve_entries;

// The name looked up must be the one libcurl would look up, or libcurl finds no entry for it and
// makes a lookup of its own, outside every bound.
TEST(NameLookup, TheNameLookedUpIsTheOneLibcurlConnectsTo) {
  // Set but empty counts as no proxy, so the cases still run.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) GTEST_SKIP() << "a proxy is set: libcurl looks its name up";
  struct Case {
    const char* url;
    const char* host;  // nullptr: no lookup
    const char* port;
  } cases[] = {
      {"http://Feeds.Example.COM/rss", "feeds.example.com", "80"},
      {"https://example.com/", "example.com", "443"},
      {"http://example.com:8080/a?b#c", "example.com", "8080"},
      {"http://user:pw@example.com/", "example.com", "80"},
      {"http://localhost:5000/", "localhost", "5000"},
      {"http://example.com./", "example.com.", "80"},
      {"http://127.10.0.1:81/feed.xml", nullptr, nullptr},
      {"http://[::1]:81/", nullptr, nullptr},
      {"http://[fe80::1%25eth0]/", nullptr, nullptr},
      {"not an address", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto target = lookup_target(c.url);
    if (!c.host) {
      // The message is built only when the expectation fails, which is when target holds a value
      // to read.
      EXPECT_FALSE(target) << c.url << " looks up " << target->host;
      continue;
    }
    // ASSERT leaves the whole test, since the checks below dereference target.
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
  }
}

TEST(NameLookup, EntriesExpireAndServeTheNameWithOrWithoutItsFinalDot) {
  // The leading plus lets libcurl time the entry out like one it resolved itself; without it the
  // entry would stay for good.
  EXPECT_EQ(resolve_entries(LookupTarget{"example.com", "443"}, "[::1],127.0.0.1"),
            std::vector<std::string>{"+example.com:443:[::1],127.0.0.1"});
  // A dotted host gives two entries, the dotted one first.
  EXPECT_EQ(resolve_entries(LookupTarget{"example.com.", "80"}, "127.0.0.1"),
            (std::vector<std::string>{"+example.com.:80:127.0.0.1", "+example.com:80:127.0.0.1"}));
}
