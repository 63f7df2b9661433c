// corvella-extract FILE... [--url BASE] [--out DIR] [--repeat N]
// Turns saved pages into their main content, the way the reader does for a downloaded article.
// Without --out the result goes to standard output; --repeat N extracts each page N times and
// reports on standard error, per page, the mean and the slowest time of one extraction (parsing
// included; one untimed extraction runs first) and the process's peak memory so far (used by
// the side-by-side comparison, which runs one process per page).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "extract/extractor.hpp"
#include "formats/error.hpp"
#include "formats/url.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  std::string base = "https://example.com/";
  std::optional<fs::path> out;
  int repeat = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--url" || a == "--out" || a == "--repeat") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--url") base = v;
      else if (a == "--out") out = v;
      else repeat = std::max(1, std::atoi(v.c_str()));
    } else if (a == "-h" || a == "--help") {
      std::cout << "usage: corvella-extract FILE... [--url BASE] [--out DIR] [--repeat N]\n";
      return 0;
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty()) {
    std::cerr << "corvella-extract: no page given (see --help)\n";
    return 2;
  }
  auto base_url = cv::url::Url::parse(base);
  if (!base_url) {
    std::cerr << "corvella-extract: invalid --url: " << base << "\n";
    return 2;
  }
  if (out) fs::create_directories(*out);
  int failures = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::cerr << "corvella-extract: cannot read " << f << "\n";
      ++failures;
      continue;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string page = buf.str();
    try {
      std::string html;
      if (repeat > 1) html = cv::extract::extract_main_content(page, *base_url);
      double total = 0, slowest = 0;
      for (int r = 0; r < repeat; ++r) {
        auto start = std::chrono::steady_clock::now();
        html = cv::extract::extract_main_content(page, *base_url);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        total += ms;
        slowest = std::max(slowest, ms);
      }
      if (repeat > 1) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::cerr << f.filename().string() << "\t" << total / repeat << " ms\t" << slowest << " ms\t"
                  << static_cast<double>(ru.ru_maxrss) / 1024.0 << " MiB\n";
      }
      if (out) {
        std::ofstream(*out / (f.stem().string() + ".html"), std::ios::binary) << html;
      } else {
        std::cout << html << "\n";
      }
    } catch (const cv::Error& e) {
      std::cerr << "corvella-extract: " << f << ": " << e.what() << "\n";
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
