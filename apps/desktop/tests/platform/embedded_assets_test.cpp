#include "platform/embedded_assets.hpp"

#include "formats/error.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

using cv::assets::Index;
namespace table = cv::assets::table;

std::string pack(const std::string& raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct SmallTable {
  std::vector<std::pair<std::string, std::string>> files;  // path, raw
  std::vector<std::string> packed;
  std::vector<table::Entry> entries;
  explicit SmallTable(std::vector<std::pair<std::string, std::string>> f) : files(std::move(f)) {
    for (auto& [p, raw] : files) packed.push_back(pack(raw));
    for (std::size_t i = 0; i < files.size(); ++i)
      entries.push_back({files[i].first.c_str(), packed[i].data(), packed[i].size(), files[i].second.size()});
  }
};

TEST(EmbeddedAssets, MimeTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},       {"/assets/index-AbC.js", "text/javascript"},
      {"/assets/a.mjs", "text/javascript"}, {"/assets/index.css", "text/css"},
      {"/assets/KaTeX_Main.ttf", "font/ttf"}, {"/assets/f.woff", "font/woff"},
      {"/assets/f.WOFF2", "font/woff2"},  {"/assets/logo.svg", "image/svg+xml"},
      {"/assets/noext", "application/octet-stream"}, {"/assets.d/file", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(cv::assets::mime_for(path), mime) << path;
}

TEST(EmbeddedAssets, ResolveFallsBackInOrder) {
  SmallTable t({{"/about.html", "about"},
                {"/assets/app.js", "console.log(1)"},
                {"/docs/index.html", "docs"},
                {"/index.html", "<!doctype html>entry"}});
  Index index(t.entries);
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/app.js", "/assets/app.js"},    // exact
      {"/about", "/about.html"},               // + .html
      {"/docs", "/docs/index.html"},           // + /index.html
      {"/docs/", "/docs/index.html"},
      {"/assets/stale-XYZ.js", "/index.html"}, // unknown: the entry page
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/app.js?v=1", "/assets/app.js"},
  };
  for (const auto& [req, want] : cases) {
    auto a = index.resolve(req);
    ASSERT_TRUE(a) << req;
    EXPECT_EQ(a->path, want) << req;
  }
  auto js = index.resolve("/assets/app.js");
  EXPECT_EQ(js->bytes, "console.log(1)");
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_FALSE(index.find("/ABOUT.html"));  // exact match only
}

TEST(EmbeddedAssets, BinaryFilesComeBackByteForByte) {
  std::string font;
  for (int i = 0; i < 5000; ++i) font.push_back(static_cast<char>((i * 7919) & 0xff));
  font[10] = '\0';
  SmallTable t({{"/assets/f.woff2", font}, {"/index.html", "x"}});
  auto a = Index(t.entries).find("/assets/f.woff2");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, font);
  EXPECT_EQ(a->mime, "font/woff2");
}

TEST(EmbeddedAssets, CorruptDataIsAnError) {
  EXPECT_THROW(cv::assets::brotli_decode("not brotli at all", 10), cv::Error);
}

TEST(EmbeddedAssets, BuiltTableHasTheEntryPageWithPolicy) {
  const Index& index = Index::embedded();
  auto entry = index.resolve("/index.html");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->is_entry_page());
  EXPECT_EQ(entry->mime, "text/html");
  EXPECT_NE(entry->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(index.resolve("/assets/does-not-exist-123.js")->path, "/index.html");

  std::string csp = cv::assets::content_security_policy();
  EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self'", 0), 0u);
  EXPECT_NE(csp.find("frame-src 'self' https://www.youtube.com"), std::string::npos);

  // One hash per script, each the SHA-256 of the bytes as served.
  std::size_t scripts = 0;
  auto hashes = cv::assets::script_hashes();
  for (const auto& p : index.paths()) {
    if (!p.ends_with(".js")) continue;
    ++scripts;
    auto a = index.find(p);
    EXPECT_EQ(a->mime, "text/javascript");
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a->bytes.data()), a->bytes.size(), d);
    unsigned char b64[64] = {};
    int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
    std::string h = "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
    EXPECT_EQ(h.size(), 53u);
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), h), hashes.end()) << p;
    EXPECT_NE(csp.find(h), std::string::npos) << p;
  }
  EXPECT_GT(scripts, 0u);
  EXPECT_EQ(hashes.size(), scripts);
}

}  // namespace
