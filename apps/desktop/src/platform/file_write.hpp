#pragma once
// Whole-file writes that never leave a half-replaced target behind.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace cv::files {

// Writes content to a temporary file beside target, then renames it over target (created when
// missing, replaced when it exists). On failure the temporary file is removed and cv::Error is
// thrown with the system's text; the target is untouched. A path holding a NUL byte is refused
// (the system would silently cut the name there).
void write_replacing(const std::filesystem::path& target, std::string_view content);

// Whether a PendingFile of this process holds `temp` as its temporary file right now: a sweep of
// a folder leaves such a file to its writer.
bool is_pending(const std::filesystem::path& temp);

// A file filled piece by piece under a temporary name and renamed into place when complete, so a
// reader never finds half of it under the final name. The temporary file is created by the first
// write; unless renamed, it is removed when this object goes away (a failed or abandoned write
// leaves nothing behind). While it exists under that name, is_pending answers true for it.
class PendingFile {
 public:
  // exclusive: the first write fails when the temporary file exists, else it truncates one left
  // from an earlier run.
  explicit PendingFile(std::filesystem::path temp, bool exclusive = false);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Appends bytes (none: only creates the file); false when that failed, error() then holding
  // the system's text, and every later call fails too.
  bool write(std::string_view bytes);
  // Finishes the file and renames it over target. Throws cv::Error with the system's text, the
  // temporary file then removed and target untouched.
  void rename_to(const std::filesystem::path& target);

  bool created() const { return created_; }
  const std::string& error() const { return error_; }
  std::uint64_t size() const { return size_; }

 private:
  bool fail(int errno_value);
  void forget();  // the temporary file is gone: renamed, removed, or never made

  std::filesystem::path temp_;
  bool exclusive_;
  std::FILE* file_ = nullptr;
  std::string error_;
  std::uint64_t size_ = 0;
  bool created_ = false;  // by this object: only then is it removed
  bool placed_ = false;
  bool registered_ = false;  // temp_ counted by is_pending
};

}  // namespace cv::files
