#pragma once
// launcher.json: where the data directory is. It lives in the per-user configuration folder
// (paths::config_dir()), outside the data directory, so the data directory can move.
//
// Written form (no line break after the brace):
//   {
//     "data_dir": null,
//     "previous_data_dir": null,
//     "version": 1
//   }
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::launcher {

inline constexpr std::uint32_t kCurrentVersion = 1;

struct LauncherConfig {
  std::optional<std::filesystem::path> data_dir;           // null = the default folder
  std::optional<std::filesystem::path> previous_data_dir;  // data_dir before the last change
  std::uint32_t version = kCurrentVersion;

  bool operator==(const LauncherConfig&) const = default;
};

// <config dir>/launcher.json. Throws cv::Error("Failed to get app config dir: ...").
std::filesystem::path launcher_config_path();

// Strict reading: one JSON object, no byte-order mark, no duplicate member, `version` required
// (unsigned 32-bit), paths optional (null when missing), other members skipped. Throws cv::Error
// with the reader's description.
LauncherConfig parse_launcher_config(std::string_view text);
// The written form. Throws cv::Error("path contains invalid UTF-8 characters").
std::string format_launcher_config(const LauncherConfig& config);

// Start-up form: never fails; trouble goes to stderr ("[main] ...") or the log, and the default
// record is used.
LauncherConfig load_launcher_config();
LauncherConfig load_launcher_config(const std::filesystem::path& file);
// Form used by the data-directory change: an unreadable file is an error (cv::Error).
LauncherConfig load_launcher_config_from_handle();
LauncherConfig load_launcher_config_from_handle(const std::filesystem::path& file);

// Writes the record through a temporary file renamed over launcher.json. An existing file that
// cannot be read as a launcher record is first kept as launcher.json.bak. Throws cv::Error.
void save_launcher_config(const LauncherConfig& config);
void save_launcher_config(const LauncherConfig& config, const std::filesystem::path& file);

// The data directory to use: the record's data_dir (a relative one taken relative to the folder
// of launcher.json), else paths::default_data_dir(). Throws cv::Error("Failed to get app data
// dir") when no default folder can be found twice.
std::filesystem::path resolve_data_dir(const LauncherConfig& config);
std::filesystem::path resolve_data_dir(const LauncherConfig& config,
                                       const std::filesystem::path& launcher_dir);

// Creates the directory when missing and proves it writable with a probe file `.write_test`.
// Throws cv::Error("Failed to create data directory: ...") or ("Data directory is not writable:
// ...").
void ensure_data_dir_writable(const std::filesystem::path& dir);
// Its two halves: the directory made when missing ("Failed to create data directory: ..."), and
// a file written and removed in it ("Data directory is not writable: ...").
void create_data_dir(const std::filesystem::path& dir);
void prove_data_dir_writable(const std::filesystem::path& dir);

}  // namespace cv::launcher
