/*
 * Draws random names until one gives a new folder, which a single object then owns, as copies are
 * deleted.
 */
#pragma once
// A fresh folder under the system temp directory, removed with everything in it at scope end.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace cv::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              ("corvella-test-" + std::to_string(rd()) + std::to_string(rd()));
      // False means that the folder was there already: another name is drawn, and an existing
      // folder is never adopted.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    // Failures go into ec, since an exception must not leave a destructor.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace cv::testing
