/*
 * Maps a stored image name to a path in the image folder, refusing names with a folder part.
 */
#include "article_images.hpp"

namespace cv {

std::optional<std::filesystem::path> image_file_path(const std::filesystem::path& images_dir,
                                                     std::string_view local_path) {
  if (local_path.empty() || local_path == "." || local_path == "..") return std::nullopt;
  // The explicit length 3 keeps the NUL in the searched set.
  if (local_path.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  return images_dir / std::filesystem::path(std::string(local_path));
}

}  // namespace cv
