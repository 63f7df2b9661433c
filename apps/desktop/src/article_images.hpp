#pragma once
// Article images: the placeholder forms in stored HTML, the `article_assets` records, and the
// download of one image into the image folder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace cv {

// The file of a stored `local_path`, only when it is a bare file name (no folder part, not "."
// or ".."): records written by other tools must never point outside the image folder.
std::optional<std::filesystem::path> image_file_path(const std::filesystem::path& images_dir,
                                                     std::string_view local_path);

}  // namespace cv
