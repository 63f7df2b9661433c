#pragma once
// Whole-file writes that never leave a half-replaced target behind.
#include <filesystem>
#include <string_view>

namespace cv::files {

// Writes content to a temporary file beside target, then renames it over target (created when
// missing, replaced when it exists). On failure the temporary file is removed and cv::Error is
// thrown with the system's text; the target is untouched. A path holding a NUL byte is refused
// (the system would silently cut the name there).
void write_replacing(const std::filesystem::path& target, std::string_view content);

}  // namespace cv::files
