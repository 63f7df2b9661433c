#pragma once
// Moving the stored data (sqlite.db and assets/) to another folder. The new folder takes effect
// at the next start; the folder in use is never changed. Commands: get_data_dir, change_data_dir,
// select_data_dir_dialog.
#include <cstdint>
#include <filesystem>

#include "app/app_state.hpp"

namespace cv::datadir {

// Component-wise equality without touching the file system: repeated and trailing "/" and "."
// components do not count; case and ".." do.
bool same_path_lexically(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `inner` is `outer` or lies below it, compared as above.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Bytes of a file, or of every file below a directory. Throws cv::Error.
std::uint64_t calculate_dir_size(const std::filesystem::path& path);

// Fails with "Insufficient disk space. Required: {} MB, Available: {} MB" unless the volume of
// `dir` has 1.5 x size bytes free for the user (statvfs). Throws cv::Error.
void check_disk_space(const std::filesystem::path& dir, std::uint64_t size);

// Copies current/sqlite.db (through SQLite's online backup; the live connection of `state` when
// current is the folder in use, under its lock) and current/assets into new_dir. What new_dir
// held under those names is moved into a backup folder inside it, which is kept. Throws
// cv::Error.
void migrate_data(AppState& state, const std::filesystem::path& current, const std::filesystem::path& new_dir);

}  // namespace cv::datadir
