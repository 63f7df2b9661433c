/*
 * Checks the policy functions on tables of inputs: which plugin commands and URLs are accepted,
 * how percent escapes are decoded, and which file an asset URL leads to. The first three tests are
 * pure string checks. The asset tests need real files, since links and folders can only be judged
 * on disk, so a fixture builds a small tree before each of them and removes it afterwards.
 */
#include "platform/shell_policy.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "formats/error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cv::policy;

TEST(ShellPolicy, PluginAllowTable) {
  // Parsing and allowing are separate steps: every name here must parse, even one with no "|" part
  // or with an unknown plugin, and only then is it accepted or refused.
  const std::pair<const char*, bool> cases[] = {
      {"plugin:window|minimize", true},       {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true}, {"plugin:window|is_maximized", true},
      {"plugin:event|listen", true},          {"plugin:event|unlisten", true},
      {"plugin:path|join", true},             {"plugin:shell|open", true},
      {"plugin:window|set_title", false},     {"plugin:shell|execute", false},
      {"plugin:fs|write_file", false},        {"plugin:nosuch|open", false},
      {"plugin:window", false},
  };
  for (const auto& [name, allowed] : cases) {
    auto p = parse_plugin_command(name);
    // Ends the test on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(plugin_allowed(*p), allowed) << name;
  }
  // A name without the "plugin:" prefix gives an empty result, not a refused command.
  EXPECT_FALSE(parse_plugin_command("get_settings"));
  EXPECT_EQ(acl_error("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

TEST(ShellPolicy, ShellOpenScope) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a", true},
      {"http://x.y", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"obsidian://open?path=RSS%2Fnote.md", true},
      {"obsidian://", true},
      {"/home/user/vault/note.md", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///x", false},       // \w must follow the scheme
      {"https://é.example", false},  // \w is ASCII
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {"mailto:", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(shell_open_allowed(url), ok) << url;
}

TEST(ShellPolicy, PercentDecode) {
  // Escapes decode byte by byte: %C3%A9 becomes the two UTF-8 bytes of one letter.
  EXPECT_EQ(percent_decode("%2Fdir%2Fa%20b%C3%A9.png"), "/dir/a b\xC3\xA9.png");
  // A cut-off escape, one with non-hex digits and an encoded NUL all throw; a NUL would end the
  // path early in C file calls.
  EXPECT_THROW(percent_decode("%2"), cv::Error);
  EXPECT_THROW(percent_decode("%zz"), cv::Error);
  EXPECT_THROW(percent_decode("a%00b"), cv::Error);
}

class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree.
    root = fs::temp_directory_path() / ("cv_asset_scope_" + std::to_string(::getpid()));
    fs::remove_all(root);
    data = root / "data";
    fs::create_directories(data / "assets" / "images");
    fs::create_directories(data / "assets" / "logos");
    fs::create_directories(root / "outside");
    std::ofstream(data / "assets" / "images" / "a b.png") << "img";
    std::ofstream(data / "assets" / "logos" / "l.ico") << "ico";
    std::ofstream(data / "sqlite.db") << "db";
    std::ofstream(root / "outside" / "secret.txt") << "s";
    // Its path begins with the same characters as the assets folder's, so a plain string prefix
    // test would wrongly accept it.
    fs::create_directories(root / "data" / "assets-evil");
    std::ofstream(root / "data" / "assets-evil" / "x.png") << "x";
    fs::create_symlink(root / "outside" / "secret.txt", data / "assets" / "images" / "link.png");
    fs::create_symlink(data / "assets" / "images" / "a b.png", root / "outside" / "inward.png");
  }
  void TearDown() override { fs::remove_all(root); }

  // Encodes the path's own slashes too, leaving only the URL's leading one plain: "/tmp/a b"
  // becomes "/%2Ftmp%2Fa%20b".
  static std::string enc(const fs::path& p) {
    std::string out = "/";
    // Unsigned, because isalnum is undefined for negative values and the shift in fmt_hex must
    // give an index from 0 to 15.
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out.push_back(static_cast<char>(c));
      else out += fmt_hex(c);
    }
    return out;
  }
  static std::string fmt_hex(unsigned char c) {
    static const char* h = "0123456789ABCDEF";
    // High digit first: a space, 0x20, gives h[2] and h[0], so "%20".
    return {'%', h[c >> 4], h[c & 15]};
  }
  fs::path root, data;
};

TEST_F(AssetScope, ServesFilesInsideTheAssetsFolder) {
  auto p = resolve_asset_path(data, enc(data / "assets" / "images" / "a b.png"));
  // Compared in canonical form, as the temporary directory may itself be reached through a link.
  EXPECT_EQ(p, fs::canonical(data / "assets" / "images" / "a b.png"));
  EXPECT_NO_THROW(resolve_asset_path(data, enc(data / "assets" / "logos" / "l.ico")));
  // The headless shell passes the part after "/asset/" without the URL's slash.
  EXPECT_NO_THROW(resolve_asset_path(data, enc(data / "assets" / "logos" / "l.ico").substr(1)));
  // A link from outside that points in is judged by its target.
  EXPECT_NO_THROW(resolve_asset_path(data, enc(root / "outside" / "inward.png")));
}

TEST_F(AssetScope, RefusesEverythingElse) {
  const fs::path refused[] = {
      data / "sqlite.db",                                      // data dir, not assets
      data / "assets" / "images" / ".." / ".." / "sqlite.db",  // dot-dot out
      data / "assets" / "images" / "link.png",                 // symlink pointing out
      root / "outside" / "secret.txt",                         // another folder
      root / "data" / "assets-evil" / "x.png",                 // shares the prefix, not the folder
      data / "assets" / "images",                              // a folder: no listing
      data / "assets",
      data / "assets" / "images" / "missing.png",
  };
  for (const auto& p : refused) {
    try {
      resolve_asset_path(data, enc(p));
      ADD_FAILURE() << "served " << p;
    } catch (const cv::Error& e) {
      // Searching back from position 0 can only match at the start, so this is a prefix test. A
      // missing file gets the same message as a forbidden one.
      EXPECT_EQ(std::string(e.what()).rfind("asset protocol not configured to allow the path: ", 0), 0u) << e.what();
    }
  }
  // Without the URL's slash this decodes to "relative/path.png", which is not absolute.
  EXPECT_THROW(resolve_asset_path(data, "/relative%2Fpath.png"), cv::Error);
  EXPECT_THROW(resolve_asset_path(data, "/%2Fetc%2Fpasswd%00.png"), cv::Error);
}

}  // namespace
