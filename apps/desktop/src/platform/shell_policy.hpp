#pragma once
// What the page may ask of the desktop around it, checked natively: the allow table of plugin
// commands, the addresses shell-open accepts, and the folder the asset protocol serves.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::policy {

// A page call named "plugin:<group>|<command>": split into its two parts, or nullopt when the
// name has not that form (an application command).
struct PluginCommand {
  std::string group;
  std::string command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// True when the capability of the window "main" allows it.
bool plugin_allowed(const PluginCommand& cmd);
// "Command plugin:<group>|<command> not allowed by ACL"
std::string acl_error(std::string_view name);

// Mail, telephone and web addresses ("\w" is ASCII) and obsidian:// addresses; nothing else.
bool shell_open_allowed(std::string_view url);
std::string shell_open_error();

// The asset protocol's request path (percent-encoded absolute file path, with or without the
// leading "/") → the canonical file path when it lies inside <data_dir>/assets after following
// symbolic links; otherwise throws cv::Error "asset protocol not configured to allow the path: …".
std::filesystem::path resolve_asset_path(const std::filesystem::path& data_dir, std::string_view encoded);

// Percent-decoding; throws cv::Error on a malformed escape or an embedded NUL.
std::string percent_decode(std::string_view s);

}  // namespace cv::policy
