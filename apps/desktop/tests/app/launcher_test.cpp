/*
 * Exercises the small JSON record that tells the program where its data folder is: reading,
 * formatting, saving, resolving the path and probing the folder. Two loaders share the format but
 * treat failure differently. The plain one falls back to defaults whatever goes wrong in these
 * tests, while the one used for a change of folder throws when an existing file cannot be read.
 * Saving builds on both reading and formatting, since a file that does not parse is backed up
 * before it is replaced.
 */
#include "app/launcher.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "formats/error.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cv::launcher::LauncherConfig;

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next call reads it. The parent folder must already exist.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
// Returns the bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reading is all or nothing: one bad member makes the whole record fall back to defaults, so a
// good data_dir beside a bad version is dropped too. The version is required and must be a whole
// number that fits 32 unsigned bits, so 4294967296, which is 2^32, is one too many. Unknown
// members and higher versions are accepted.
TEST(Launcher, ReadingTable) {
  const LauncherConfig defaults;
  struct Case {
    const char* name;
    std::string text;
    LauncherConfig want;
  } cases[] = {
      {"only version", R"({"version": 1})", defaults},
      {"full", R"({"data_dir": "/d/new", "previous_data_dir": "/d/old", "version": 1})",
       {fs::path("/d/new"), fs::path("/d/old"), 1}},
      {"any order, nulls", "{\"version\":1,\"previous_data_dir\":null,\n\"data_dir\":null}", defaults},
      {"extra member skipped", R"({"data_dir": "/x", "theme": {"a": [1]}, "version": 1})",
       {fs::path("/x"), std::nullopt, 1}},
      {"newer version used", R"({"data_dir": "/x", "version": 7})", {fs::path("/x"), std::nullopt, 7}},
      {"escapes and non-ASCII", R"({"data_dir": "/a \"b\"\\c/日本", "version": 1})",
       {fs::path("/a \"b\"\\c/日本"), std::nullopt, 1}},
      {"no version", R"({"data_dir": "/x"})", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"data_dir\": \"/x\", \"version\": 1}", defaults},
      {"duplicate member", R"({"data_dir": "/x", "data_dir": "/y", "version": 1})", defaults},
      {"negative version", R"({"data_dir": "/x", "version": -1})", defaults},
      {"fraction version", R"({"data_dir": "/x", "version": 1.0})", defaults},
      {"version too large", R"({"data_dir": "/x", "version": 4294967296})", defaults},
      {"quoted version", R"({"data_dir": "/x", "version": "1"})", defaults},
      {"path of wrong type", R"({"data_dir": 5, "version": 1})", defaults},
      {"trailing comma", R"({"data_dir": "/x", "version": 1,})", defaults},
      {"comment", "{\"data_dir\": \"/x\", /* c */ \"version\": 1}", defaults},
      {"text after object", R"({"data_dir": "/x", "version": 1} x)", defaults},
      {"array", R"(["/x", null, 1])", defaults},
      {"empty", "", defaults},
      {"not UTF-8", "{\"data_dir\": \"/x\xff\", \"version\": 1}", defaults},
  };
  cv::testing::TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "launcher.json", c.text);
    EXPECT_EQ(cv::launcher::load_launcher_config(dir / "launcher.json"), c.want) << c.name;
  }
  // A missing file is no error and reads as defaults.
  EXPECT_EQ(cv::launcher::load_launcher_config(dir / "missing.json"), defaults);
}

TEST(Launcher, WritesThePrettyFormWithoutFinalLineBreak) {
  // Absent paths are written as null, not left out, and the members keep a fixed order.
  EXPECT_EQ(cv::launcher::format_launcher_config({}),
            "{\n  \"data_dir\": null,\n  \"previous_data_dir\": null,\n  \"version\": 1\n}");
  // The backslash, quote and line break are escaped, while the non-ASCII character is written as
  // it is.
  EXPECT_EQ(cv::launcher::format_launcher_config({fs::path("/a\\b\"c\n/日"), fs::path("/old"), 7}),
            "{\n  \"data_dir\": \"/a\\\\b\\\"c\\n/日\",\n  \"previous_data_dir\": \"/old\",\n  \"version\": 7\n}");
  try {
    // The byte 0xff cannot occur in UTF-8, so such a path is refused instead of being written in
    // altered form.
    cv::launcher::format_launcher_config({fs::path("/bad\xff"), std::nullopt, 1});
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST(Launcher, SaveReplacesWholeFileAndKeepsAnUnreadableOneAside) {
  cv::testing::TempDir dir;
  fs::path file = dir / "cfg" / "launcher.json";
  LauncherConfig c{fs::path("/data/here"), std::nullopt, 1};
  cv::launcher::save_launcher_config(c, file);  // creates the folder
  EXPECT_EQ(cv::launcher::load_launcher_config(file), c);
  // There was no earlier file, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(dir / "cfg" / "launcher.json.bak"));

  // A file that names a folder but lacks its version: the start-up falls back to defaults and
  // writes them, but the old text stays available.
  const std::string broken = R"({"data_dir": "/precious"})";
  write_file(file, broken);
  cv::launcher::save_launcher_config({}, file);
  EXPECT_EQ(read_file(dir / "cfg" / "launcher.json.bak"), broken);
  EXPECT_EQ(read_file(file), cv::launcher::format_launcher_config({}));
  // No temporary file may stay beside the record after a save.
  for (const auto& e : fs::directory_iterator(dir / "cfg"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // A readable record with a newer version goes back unchanged, no backup.
  fs::remove(dir / "cfg" / "launcher.json.bak");
  write_file(file, R"({"version": 7, "data_dir": "/v7"})");
  auto loaded = cv::launcher::load_launcher_config(file);
  cv::launcher::save_launcher_config(loaded, file);
  // The values survive, version 7 included, but the text is laid out afresh: members in fixed
  // order and the absent path as null.
  EXPECT_EQ(read_file(file), "{\n  \"data_dir\": \"/v7\",\n  \"previous_data_dir\": null,\n  \"version\": 7\n}");
  EXPECT_FALSE(fs::exists(dir / "cfg" / "launcher.json.bak"));
}

TEST(Launcher, ChangeLoadTreatsAnUnreadableFileAsAnError) {
  cv::testing::TempDir dir;
  EXPECT_EQ(cv::launcher::load_launcher_config_from_handle(dir / "none.json"), LauncherConfig{});
  // A folder in the file's place gives a read error that does not depend on permissions, so it
  // also works when the tests run as root.
  fs::create_directory(dir / "launcher.json");  // exists, cannot be read as a file
  try {
    cv::launcher::load_launcher_config_from_handle(dir / "launcher.json");
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read launcher config: Is a directory (os error 21)");
  }
  // The plain loader meets the same folder and answers with defaults, without throwing.
  EXPECT_EQ(cv::launcher::load_launcher_config(dir / "launcher.json"), LauncherConfig{});
}

TEST(Launcher, ResolvesDataDirectory) {
  EXPECT_EQ(cv::launcher::resolve_data_dir({fs::path("/abs/d"), std::nullopt, 1}, "/cfg"), fs::path("/abs/d"));
  // A relative folder is taken from the configuration folder, not from the working directory:
  // rel/d under /cfg becomes /cfg/rel/d.
  EXPECT_EQ(cv::launcher::resolve_data_dir({fs::path("rel/d"), std::nullopt, 1}, "/cfg"), fs::path("/cfg/rel/d"));
}

TEST(Launcher, DataDirectoryProbe) {
  cv::testing::TempDir dir;
  fs::path fresh = dir / "a" / "b";
  // Neither a nor b exists yet, so the probe has to create the missing parents as well.
  cv::launcher::ensure_data_dir_writable(fresh);
  EXPECT_TRUE(fs::is_directory(fresh));
  // The probe's test file must not be left in the data folder.
  EXPECT_FALSE(fs::exists(fresh / ".write_test"));

  write_file(dir / "file", "x");
  try {
    // The path exists but is a regular file, so the error comes from the write test and not from
    // creating the folder.
    cv::launcher::ensure_data_dir_writable(dir / "file");
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Data directory is not writable: Not a directory (os error 20)");
  }
  try {
    // Here the parent is a regular file, so creating the folder is what fails. Only the start of
    // the message is compared.
    cv::launcher::ensure_data_dir_writable(dir / "file" / "sub");
    FAIL();
  } catch (const cv::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create data directory: ", 0), 0u) << e.what();
  }
}

}  // namespace
