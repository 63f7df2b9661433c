#pragma once
// The one error type a command body throws. Its text is what the page shows, unchanged.
#include <stdexcept>
#include <string>

namespace cv {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message) : std::runtime_error(std::move(message)) {}
};

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace cv
