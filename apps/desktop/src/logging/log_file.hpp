#pragma once
// The log outputs: the files, one per UTC day named <prefix>.<YYYY-MM-DD>.<suffix>, old files
// pruned by creation time; the console stream; and the background thread in front of each that
// writes queued lines, so no caller waits on a disk or on a console nobody reads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace cv::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Deletes the oldest files (by creation time, else modification time) whose names begin with
// prefix and end with suffix until fewer than max_files remain, leaving room for the current one.
// Trouble is reported on stderr and otherwise ignored.
void prune_log_files(const std::filesystem::path& dir, std::string_view prefix,
                     std::string_view suffix, std::size_t max_files);

// Where a background writer puts its lines.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write(std::string_view line) = 0;
  virtual void flush() = 0;
};

class RollingFileWriter final : public LineWriter {
 public:
  // Prunes, then opens the current day's file. Throws cv::Error "failed to create log file: ..."
  // (or "failed to create log directory: ...").
  RollingFileWriter(std::filesystem::path dir, std::string prefix, std::string suffix,
                    std::size_t max_files, Clock clock = {});
  ~RollingFileWriter();
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  // Appends one line (with its line break); switches files first when a UTC day has passed.
  void write(std::string_view line) override;
  void flush() override;
  const std::filesystem::path& current_file() const { return current_; }

 private:
  std::filesystem::path file_for(std::int64_t day) const;
  void open(std::int64_t day);

  std::filesystem::path dir_;
  std::string prefix_, suffix_;
  std::size_t max_files_;
  Clock clock_;
  std::int64_t day_ = 0;  // days since 1970-01-01 UTC of the open file
  std::filesystem::path current_;
  std::FILE* file_ = nullptr;
};

// The console: a descriptor the process does not own, written directly rather than through
// stdio, so a writer stalled on it holds no lock that printf elsewhere needs.
class ConsoleWriter final : public LineWriter {
 public:
  explicit ConsoleWriter(int fd) : fd_(fd) {}
  void write(std::string_view line) override;
  void flush() override {}

 private:
  int fd_;
};

// A bounded queue in front of a line writer, drained by one thread. Lines pushed while the queue
// is full are dropped.
class BackgroundWriter {
 public:
  static constexpr std::size_t kCapacity = 128000;
  explicit BackgroundWriter(std::unique_ptr<LineWriter> writer, std::size_t capacity = kCapacity);
  ~BackgroundWriter();

  bool push(std::string line);  // false when dropped (full, or stopped)
  void flush();                 // waits until every accepted line is written
  // flush, giving up after limit; false when lines were still waiting then.
  bool flush_for(std::chrono::milliseconds limit);
  void stop();                  // writes what is queued, then ends the thread; idempotent

 private:
  void run();
  std::unique_ptr<LineWriter> writer_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::mutex join_mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> queue_;
  std::uint64_t accepted_ = 0, written_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace cv::log
