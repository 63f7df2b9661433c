#include "platform/file_write.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "formats/error.hpp"

namespace cv::files {

namespace fs = std::filesystem;

namespace {

// The temporary files of the PendingFiles that hold one: a multiset, as two writers may share a
// name that needs no exclusive creation.
std::mutex pending_mutex;
std::multiset<std::string>& pending_paths() {
  static std::multiset<std::string> paths;
  return paths;
}

}  // namespace

bool is_pending(const fs::path& temp) {
  std::lock_guard lock(pending_mutex);
  return pending_paths().count(temp.native()) > 0;
}

void PendingFile::forget() {
  if (!registered_) return;
  registered_ = false;
  std::lock_guard lock(pending_mutex);
  auto& paths = pending_paths();
  paths.erase(paths.find(temp_.native()));
}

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
  forget();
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
    // Known as pending before it exists, so a sweep never finds it unclaimed.
    {
      std::lock_guard lock(pending_mutex);
      pending_paths().insert(temp_.native());
    }
    registered_ = true;
    file_ = std::fopen(temp_.c_str(), exclusive_ ? "wbx" : "wb");
    if (!file_) {
      const int e = errno;
      forget();
      return fail(e);
    }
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
    forget();
    throw Error(ok ? ec.message() : error_);
  }
  placed_ = true;
  forget();
}

}  // namespace cv::files
