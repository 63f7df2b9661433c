#include "platform/file_write.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "formats/error.hpp"

namespace cv::files {

namespace fs = std::filesystem;

void write_replacing(const fs::path& target, std::string_view content) {
  // Written beside the target and renamed over it, so a failed write never leaves the user's
  // existing file half replaced.
  fs::path temp = target;
  temp += ".corvella-tmp";
  PendingFile file(std::move(temp));
  if (!file.write(content)) throw Error(file.error());
  file.rename_to(target);
}

PendingFile::PendingFile(fs::path temp, bool exclusive) : temp_(std::move(temp)), exclusive_(exclusive) {}

PendingFile::~PendingFile() {
  if (file_) std::fclose(file_);
  if (created_ && !placed_) {
    std::error_code ignored;
    fs::remove(temp_, ignored);
  }
}

bool PendingFile::fail(int errno_value) {
  error_ = std::strerror(errno_value ? errno_value : EIO);
  return false;
}

bool PendingFile::write(std::string_view bytes) {
  if (!error_.empty() || placed_) return false;
  if (!file_) {
    if (temp_.native().find('\0') != std::string::npos) {
      error_ = "file name contains a NUL byte";
      return false;
    }
    file_ = std::fopen(temp_.c_str(), exclusive_ ? "wbx" : "wb");
    if (!file_) return fail(errno);
    created_ = true;
  }
  if (bytes.empty()) return true;
  errno = 0;
  std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  size_ += written;
  return written == bytes.size() || fail(errno);
}

void PendingFile::rename_to(const fs::path& target) {
  bool ok = write({});
  if (ok) {
    errno = 0;
    ok = std::fflush(file_) == 0 || fail(errno);
    int close_errno = std::fclose(file_) == 0 ? 0 : errno;
    file_ = nullptr;
    if (ok && close_errno) ok = fail(close_errno);
  }
  std::error_code ec;
  if (ok) fs::rename(temp_, target, ec);
  if (!ok || ec) {
    std::error_code ignored;
    if (created_) fs::remove(temp_, ignored);
    created_ = false;
    throw Error(ok ? ec.message() : error_);
  }
  placed_ = true;
}

}  // namespace cv::files
