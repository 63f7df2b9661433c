/*
 * Answers what the page asks for by comparing it with fixed rules. A plugin call is split into
 * group and command, then looked up in a table that is read once from the embedded app
 * configuration. An address is judged by its prefix or by one pattern. An asset path is decoded
 * first, then resolved through the file system, and only the resolved form is compared with the
 * assets folder.
 */
#include "platform/shell_policy.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "formats/error.hpp"
#include "platform/embedded_assets.hpp"

namespace cv::policy {
namespace fs = std::filesystem;

namespace {

// Built on the first call and shared by later ones. A missing key or malformed configuration
// throws out of the initialiser, so the next call tries again.
const std::map<std::string, std::set<std::string>, std::less<>>& allow_table() {
  static const auto table = [] {
    std::map<std::string, std::set<std::string>, std::less<>> t;
    auto config = nlohmann::json::parse(assets::app_config_text());
    for (const auto& [group, names] : config.at("security").at("capability").at("allow").items())
      for (const auto& n : names) t[group].insert(n.get<std::string>());
    return t;
  }();
  return table;
}

constexpr const char* kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  // Without a bar the command stays empty, and the table lookup then decides on that empty name.
  if (bar == std::string_view::npos) return PluginCommand{std::string(name), ""};
  return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

bool plugin_allowed(const PluginCommand& cmd) {
  const auto& t = allow_table();
  auto it = t.find(cmd.group);
  return it != t.end() && it->second.contains(cmd.command);
}

std::string acl_error(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

bool shell_open_allowed(std::string_view url) {
  if (url.starts_with("obsidian://")) return true;
  static const RE2 re(kOpenPattern);
  return RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), re);
}

std::string shell_open_error() {
  return fmt::format("Scoped command argument at position 0 was found, but failed regex validation {}", kOpenPattern);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Digits missing at the end count as invalid, so "%4" throws, while "%2F" gives 2 * 16 + 15 =
    // 47, a slash.
    int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw cv::Error("malformed percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Tested after decoding, so "%00" is caught too; C file calls would end the path at the NUL.
  if (out.find('\0') != std::string::npos) throw cv::Error("path holds a NUL byte");
  return out;
}

fs::path resolve_asset_path(const fs::path& data_dir, std::string_view encoded) {
  std::string shown(encoded);
  // Always throws; the return type only lets callers write "return refuse()". It holds shown by
  // reference, so once decoding succeeds the message carries the decoded path.
  auto refuse = [&]() -> fs::path {
    throw cv::Error("asset protocol not configured to allow the path: " + shown);
  };
  std::string decoded;
  try {
    decoded = percent_decode(encoded);
  } catch (const cv::Error&) {
    return refuse();
  }
  // asset://localhost/%2Fhome%2F… gives "/%2Fhome…": the one leading slash is the URL's, not the path's.
  if (decoded.size() >= 2 && decoded[0] == '/' && decoded[1] == '/') decoded.erase(0, 1);
  shown = decoded;
  fs::path requested(decoded);
  // A relative path would otherwise be resolved against the process's working directory.
  if (!requested.is_absolute()) return refuse();

  std::error_code ec;
  fs::path root = fs::canonical(data_dir / "assets", ec);
  if (ec) return refuse();
  // canonical() follows every symbolic link, so a link inside the folder that points out of it
  // is judged by where it leads.
  fs::path target = fs::canonical(requested, ec);
  if (ec) return refuse();
  std::string r = root.string(), t = target.string();
  // The slash test keeps out sibling folders with the same prefix. With root "/d/assets" (9
  // characters), "/d/assets/a" has its slash at index 9, while "/d/assets2/a" has a "2" there. The
  // size test refuses the root itself.
  if (t.size() <= r.size() + 1 || t.compare(0, r.size(), r) != 0 || t[r.size()] != '/') return refuse();
  if (!fs::is_regular_file(target, ec)) return refuse();
  return target;
}

}  // namespace cv::policy
