#pragma once
// Operating-system errors as users see them: the system's message, then " (os error N)".
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace cv {

inline std::string os_error_text(int err) {
  // The GNU strerror_r: safe on any thread, it answers either buf or a text of its own.
  char buf[256];
  const char* message = strerror_r(err, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(err) + ")";
}
inline std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace cv
