/*
 * Checks URL parsing in two ways: a table of reference results compared by full href, and one URL
 * taken apart piece by piece, followed by joining and resolving.
 */
#include "formats/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

using cv::url::Url;

// The expected results come from Node's built-in URL (fixtures/url/make_cases.js).
TEST(Url, MatchesBrowserOnReferenceTable) {
  std::ifstream f(std::string(CORVELLA_FIXTURES) + "/url/cases.json");
  ASSERT_TRUE(f.good());
  std::stringstream ss;
  ss << f.rdbuf();
  auto cases = nlohmann::json::parse(ss.str());
  int failures = 0;
  for (const auto& c : cases) {
    // Each row holds a base or null, the reference to parse, and the expected href or null when
    // parsing must fail.
    std::optional<Url> base;
    if (!c[0].is_null()) {
      base = Url::parse(c[0].get<std::string>());
      ASSERT_TRUE(base) << c[0];
    }
    auto got = Url::parse(c[1].get<std::string>(), base ? &*base : nullptr);
    // The marker stands for a failed parse on both sides, so one comparison also catches a wrongly
    // accepted or rejected URL.
    std::string want = c[2].is_null() ? "(failure)" : c[2].get<std::string>();
    std::string have = got ? got->href() : "(failure)";
    if (want != have) {
      ++failures;
      ADD_FAILURE() << "base " << c[0] << " ref " << c[1] << "\n  want " << want << "\n  have " << have;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(Url, Components) {
  // Scheme and host come out in lower case while the user name and password keep theirs;
  // /a/./b/../c reduces to /a/c.
  auto u = Url::parse("HTTPS://User:Pw@Example.COM:8443/a/./b/../c?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pw");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->pathname(), "/a/c");
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "f");
  EXPECT_EQ(u->without_fragment(), "https://User:Pw@example.com:8443/a/c?q=1");
  EXPECT_EQ(u->join("")->href(), "https://User:Pw@example.com:8443/a/c?q=1");
  EXPECT_EQ(Url::parse("http://h/")->port_or_default(), 80);
  EXPECT_TRUE(Url::parse("mailto:a@b")->has_opaque_path());
  EXPECT_EQ(cv::url::resolve("http://h/a/b", "../c"), "http://h/c");
  // A base without a scheme can't be parsed, so there is no result.
  EXPECT_EQ(cv::url::resolve("nope", "x"), std::nullopt);
}
