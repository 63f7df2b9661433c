// corvella-extract, the real program, over saved pages.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/crowded_pages.hpp"
#include "support/long_pages.hpp"
#include "support/temp_dir.hpp"

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun extract_file(const std::filesystem::path& page) {
  std::string command = std::string(CORVELLA_BINARY_DIR) + "/corvella-extract '" + page.string() + "' 2>&1";
  ToolRun r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  r.status = pclose(pipe);
  return r;
}

}  // namespace

// Pages whose start tags carry hundreds of thousands of attributes ran for minutes.
TEST(ExtractTool, CrowdedTagsExtractInSeconds) {
  using namespace std::chrono_literals;
  cv::testing::TempDir dir;
  for (const auto& page : cv::testing::crowded_pages()) {
    SCOPED_TRACE(page.what);
    std::filesystem::path file = dir / "page.html";
    std::ofstream(file, std::ios::binary) << page.html;
    auto start = std::chrono::steady_clock::now();
    ToolRun r = extract_file(file);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out.substr(0, 400);
    EXPECT_NE(r.out.find(cv::testing::kCrowdedArticleText), std::string::npos) << r.out.substr(0, 400);
    EXPECT_LT(took, 10s);
  }
}

// Long ordinary pages lost the links, code and emphasis of their article to the bound on
// formatting elements left open.
TEST(ExtractTool, LongPagesKeepTheirLinksCodeAndEmphasis) {
  cv::testing::TempDir dir;
  auto count = [](const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t k = s.find(what); k != std::string::npos; k = s.find(what, k + 1)) ++n;
    return n;
  };
  for (const auto& page : cv::testing::long_pages()) {
    SCOPED_TRACE(page.what);
    std::filesystem::path file = dir / "page.html";
    std::ofstream(file, std::ios::binary) << page.html;
    ToolRun r = extract_file(file);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out.substr(0, 400);
    EXPECT_EQ(count(r.out, "<a href=\"https://example.com/wiki/P"), page.paragraphs);
    EXPECT_EQ(count(r.out, "<code>run"), page.paragraphs);
    EXPECT_EQ(count(r.out, "<em>word"), page.paragraphs);
  }
}
