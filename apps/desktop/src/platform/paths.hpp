#pragma once
// Per-user folders (XDG) and path text helpers.
#include <filesystem>
#include <string>

namespace cv::paths {

inline constexpr const char* kAppIdentifier = "com.corvella.rss";

// $XDG_DATA_HOME/com.corvella.rss (default ~/.local/share/com.corvella.rss).
std::filesystem::path default_data_dir();
// $XDG_CONFIG_HOME/com.corvella.rss (default ~/.config/com.corvella.rss): launcher.json, keys.
std::filesystem::path config_dir();

// The path as UTF-8 text; invalid sequences become U+FFFD.
std::string to_display_text(const std::filesystem::path& p);
// The debug form: in double quotes, with backslashes and double quotes escaped.
std::string debug_text(const std::filesystem::path& p);

}  // namespace cv::paths
