// Feed logos as subscribing stores them: only bodies that are pictures by their own first bytes.
#include "feeds/favicon.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/feed_fixture.hpp"
#include "support/loopback_server.hpp"

using cv::testing::FeedFixture;

// Each case gets three pages of its own: the feed, whose link names the site; the site page, whose
// rel=icon names the logo; and the logo body itself. Subscribing has to walk that whole chain
// before the bytes are judged, and the result shows in the feed's logo_path.
TEST_F(FeedFixture, StoresOnlyLogosThatArePicturesByTheirBytes) {
  const std::string pad(120, 'x');
  struct Case {
    const char* what;
    std::string body;
    const char* type;  // empty: sent without a type
    bool stored;
  };
  // The declared type never settles a case: HTML called image/png is refused, and a PNG sent
  // without a type is stored. The ICO and WebP bodies hold NULs, so they are built with explicit
  // lengths of 4 and 16 bytes; a plain literal would end at its first NUL.
  const Case cases[] = {
      {"an HTML page without a type", "<!DOCTYPE html><html><script>alert(1)</script>" + pad + "</html>", "", false},
      {"an HTML page called a PNG", "<html><body>" + pad + "</body></html>", "image/png", false},
      {"text called an icon", "GIF is what this is not " + pad, "image/x-icon", false},
      {"an XML document that is not SVG", "<?xml version=\"1.0\"?><rss>" + pad + "</rss>", "", false},
      {"a PNG without a type", "\x89PNG\r\n\x1A\n" + pad, "", true},
      {"a JPEG", "\xFF\xD8\xFF\xE0" + pad, "image/jpeg", true},
      {"a GIF", "GIF89a" + pad, "image/gif", true},
      {"an ICO", std::string("\0\0\1\0", 4) + pad, "image/vnd.microsoft.icon", true},
      {"a WebP", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + pad, "image/webp", true},
      {"an SVG with a declaration and a comment",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- logo -->\n<!DOCTYPE svg>\n<svg xmlns=\"http://www.w3.org/2000/svg\">" +
           pad + "</svg>",
       "image/svg+xml", true},
      {"an element that only begins with svg", "<svgx>" + pad + "</svgx>", "image/svg+xml", false},
  };
  cv::testing::LoopbackServer site;
  int n = 0;
  for (const auto& c : cases) {
    std::string i = std::to_string(n++);
    // The handlers run after this loop has moved on, so the number is captured by value. The case
    // and the server are captured by reference, as both outlive the requests.
    site.server.Get("/" + i + "/feed.xml", [&site, i](const httplib::Request&, httplib::Response& res) {
      res.set_content("<rss version=\"2.0\"><channel><title>T</title><link>" + site.url("/" + i + "/") +
                          "</link></channel></rss>",
                      "application/rss+xml");
    });
    site.server.Get("/" + i + "/", [i](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><link rel=icon href=\"/" + i + "/logo\"></head></html>", "text/html");
    });
    site.server.Get("/" + i + "/logo", [&c](const httplib::Request&, httplib::Response& res) {
      // An empty type stands for none: the server would otherwise call the body text/plain.
      res.set_content(c.body, c.type);
    });
  }
  site.start();
  // Counting starts again at 0, so each case asks for the feed registered under its own number.
  n = 0;
  for (const auto& c : cases) {
    auto feed = ok("add_feed", {{"input", {{"url", site.url("/" + std::to_string(n++) + "/feed.xml")}}}});
    EXPECT_EQ(!feed["logo_path"].is_null(), c.stored) << c.what;
    if (!feed["logo_path"].is_null()) {
      EXPECT_TRUE(std::filesystem::exists(state.logos_dir / feed["logo_path"].get<std::string>()));
    }
  }
  // Six cases are marked as stored. Counting the files as well catches a refused body that was
  // written but left out of logo_path.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(state.logos_dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 6u) << "nothing else, not even a temporary file, is left in the logo folder";
}
