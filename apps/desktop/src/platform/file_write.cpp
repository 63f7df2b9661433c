#include "platform/file_write.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "formats/error.hpp"

namespace cv::files {

void write_replacing(const std::filesystem::path& target, std::string_view content) {
  namespace fs = std::filesystem;
  // Written beside the target and renamed over it, so a failed write never leaves the user's
  // existing file half replaced.
  if (target.native().find('\0') != std::string::npos) throw Error("file name contains a NUL byte");
  fs::path temp = target;
  temp += ".corvella-tmp";
  auto fail = [](const std::string& why) { throw Error(why); };
  {
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) fail(std::strerror(errno));
    std::size_t written = content.empty() ? 0 : std::fwrite(content.data(), 1, content.size(), f);
    int write_errno = errno;
    bool ok = written == content.size() && std::fflush(f) == 0;
    if (!ok) write_errno = errno ? errno : write_errno;
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      write_errno = errno;
    }
    if (!ok) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      fail(std::strerror(write_errno));
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    fail(ec.message());
  }
}

}  // namespace cv::files
