// The parser's trees for html5lib's tree-construction cases, pinned: expected/ holds the cases
// whose tree the released parser meets as html5lib writes it and those written for scripting
// on, release/ the others with the release's own tree (fixtures/html5lib/README.md). A change
// to the parser that alters any tree fails here, with the case's file and line.
#include "tools/html5lib_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/parser_checks.hpp"

namespace {

namespace fs = std::filesystem;
using cv::html5lib::TreeCase;

const fs::path kFixtures = fs::path(CORVELLA_FIXTURES) / "html5lib";

std::vector<std::string> fixture_files() {
  std::vector<std::string> names;
  for (const char* kind : {"expected", "release"})
    for (const auto& e : fs::directory_iterator(kFixtures / kind))
      if (e.path().extension() == ".dat") names.push_back(std::string(kind) + "/" + e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tree, or why there is none. A failed internal check leaves the parse's memory behind:
// acceptable here, where it fails the test anyway.
std::string tree_of(const TreeCase& c, bool scripting) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // as the program parses
  cv::html::detail::in_parse = true;
  GumboOutput* out = nullptr;
  try {
    out = cv::html5lib::parse_tree_case(c, options, scripting);
  } catch (const cv::html::detail::ParserCheckFailed& e) {
    cv::html::detail::in_parse = false;
    return "(" + e.what + ")\n";
  }
  cv::html::detail::in_parse = false;
  if (out == nullptr) return "(no output)\n";
  std::string tree = cv::html5lib::dump_tree(*out, c.data, c.fragment_context.has_value());
  gumbo_destroy_output(&options, out);
  return tree;
}

class Html5libTrees : public ::testing::TestWithParam<std::string> {};

TEST_P(Html5libTrees, AsPinned) {
  const std::string text = read(kFixtures / GetParam());
  const std::vector<TreeCase> cases = cv::html5lib::read_tree_cases(text);
  // Every case of the file is read: as many as it has "#data" lines.
  std::size_t data_lines = 0;
  for (std::size_t at = 0; (at = text.find("#data\n", at)) != std::string::npos; ++at)
    if (at == 0 || text[at - 1] == '\n') ++data_lines;
  ASSERT_EQ(cases.size(), data_lines);
  // A case written for neither flag builds its tree with both, as html5lib expects of it.
  using cv::html5lib::Scripting;
  for (const TreeCase& c : cases) {
    if (c.scripting != Scripting::On) {
      EXPECT_EQ(tree_of(c, false), c.expected) << GetParam() << ":" << c.line << ": " << c.data;
    }
    if (c.scripting != Scripting::Off) {
      EXPECT_EQ(tree_of(c, true), c.expected) << GetParam() << ":" << c.line << " (scripting on): " << c.data;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Html5libTrees, ::testing::ValuesIn(fixture_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.size() - 4);
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// The pinned set is whole: every case of html5lib's files, the 8 written for scripting on
// among them.
TEST(Html5libTrees, KeepsEveryCase) {
  std::size_t cases = 0, script_on = 0;
  for (const std::string& name : fixture_files())
    for (const TreeCase& c : cv::html5lib::read_tree_cases(read(kFixtures / name))) {
      ++cases;
      script_on += c.scripting == cv::html5lib::Scripting::On;
    }
  EXPECT_EQ(cases, 1553u);
  EXPECT_EQ(script_on, 8u);
}

}  // namespace
