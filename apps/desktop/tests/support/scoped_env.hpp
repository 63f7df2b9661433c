#pragma once
// Environment variables set for one test and put back afterwards.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace cv::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The process time zone for one test; the C library reads TZ again on both changes.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) : tz_("TZ", zone) { ::tzset(); }

 private:
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;  // destroyed after tz_, so it sees the restored value
  ScopedEnv tz_;
};

}  // namespace cv::testing
