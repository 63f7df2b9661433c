#pragma once
// Starting the logger once at start-up: its configuration (filled from the `debug` settings by
// the application), the level-name parser, and init_logging, which installs the process-wide logger and, with file
// logging on, returns the guard that keeps the background file writer alive.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_filter.hpp"
#include "logging/level.hpp"

namespace cv::log {

// The environment variable holding a filter ("corvella::db=trace,warn"); set but empty silences all.
inline constexpr const char* kFilterEnvVar = "CORVELLA_LOG";

struct LogConfig {
  std::filesystem::path log_dir = "logs";
  std::uint32_t max_size_mb = 10;  // carried, read by nothing: files roll by date only
  bool file_logging = false;
  Level level = Level::Debug;
};

// Case-insensitive "trace", "debug", "warn"/"warning", "error"; anything else (untrimmed) is info.
Level parse_log_level(std::string_view text);

class BackgroundWriter;

// Keeps the background file writer alive; releasing it writes what is queued and stops it.
class Guard {
 public:
  explicit Guard(std::shared_ptr<BackgroundWriter> writer);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  void flush();

 private:
  std::shared_ptr<BackgroundWriter> writer_;
};

// Installs the logger. Returns the guard with file logging on, nullptr for the console only.
// Throws cv::Error with the failing step's text ("Failed to create logs directory: ...",
// "Failed to create file appender: ...", "Failed to set subscriber: ...").
std::shared_ptr<Guard> init_logging(const LogConfig& config);

// Waits until every line accepted so far is in the log file, and on the console for at most a
// second (a console nobody reads must not hold the caller).
void flush();

// The log directory the logger was started with (empty before init_logging).
std::filesystem::path configured_log_dir();

// One record as the outputs see it.
struct Record {
  Level level;
  std::string_view target;
  const char* file;
  int line;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  std::uint64_t thread_id;
};

std::string format_file_line(const Record& r);
std::string format_console_lines(const Record& r, bool color);
// "scheme://user:pass@host/..." -> "scheme://host/...".
std::string strip_url_credentials(std::string_view text);

namespace detail {
// Routes every passing record to sink instead of the installed outputs (tests); an empty
// function restores them. The filter given replaces the installed one while the sink is set.
void set_test_sink(std::function<void(const Record&)> sink, const Filter* filter = nullptr);
}  // namespace detail

}  // namespace cv::log
