/*
 * Writes log lines to one file per UTC day or to a console descriptor, and can move that work to a
 * thread of its own. RollingFileWriter changes files when the first line of a later day arrives,
 * pruning old files before it opens the new one. BackgroundWriter queues lines under mutex_, and
 * its thread hands them in batches to the LineWriter it owns. The counters accepted_ and written_
 * tie the two sides together: a flush waits until the second reaches the value the first had when
 * it was called.
 */
#include "logging/log_file.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "formats/error.hpp"
#include "formats/utf8.hpp"
#include "platform/os_error.hpp"

namespace cv::log {
namespace fs = std::filesystem;

namespace {

// Birth time where the file system keeps one, else the modification time.
std::int64_t created_ns(const fs::path& p) {
  struct statx sx {};
  if (statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  // A file that can't be examined counts as the oldest, so it is first in line for removal.
  return 0;
}

std::int64_t utc_day(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Rounds down before 1970 too: -1 second gives day -1, where plain division would give 0.
  return secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
}

}  // namespace

void prune_log_files(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                     std::size_t max_files) {
  struct Entry {
    std::int64_t created;
    fs::path path;
  };
  std::vector<Entry> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    std::fprintf(stderr, "[logging] Failed to read log directory %s: %s\n", dir.c_str(), ec.message().c_str());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    std::string name = it->path().filename().native();
    if (!utf8::valid(name) || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    files.push_back({created_ns(it->path()), it->path()});
  }
  // A max_files of 0 means no limit.
  if (max_files == 0 || files.size() < max_files) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    // Equal times fall back to the path, whose date in the name keeps the order by day.
    return a.created != b.created ? a.created < b.created : a.path < b.path;
  });
  // Leaves room for the file the caller opens next: with 7 files and a limit of 5, the 3 oldest go
  // and 4 stay.
  std::size_t excess = files.size() - (max_files - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rec;
    // remove returns false without an error when the file is already gone, which needs no message.
    if (!fs::remove(files[i].path, rec) && rec)
      std::fprintf(stderr, "[logging] Failed to remove old log file %s: %s\n", files[i].path.c_str(),
                   rec.message().c_str());
  }
}

RollingFileWriter::RollingFileWriter(fs::path dir, std::string prefix, std::string suffix,
                                     std::size_t max_files, Clock clock)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      max_files_(max_files),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  day_ = utc_day(clock_());
  prune_log_files(dir_, prefix_, suffix_, max_files_);
  open(day_);
  if (!file_) throw cv::Error(fmt::format("failed to create log file: {}", os_error_text(errno)));
}

RollingFileWriter::~RollingFileWriter() {
  if (file_) std::fclose(file_);
}

fs::path RollingFileWriter::file_for(std::int64_t day) const {
  std::time_t secs = static_cast<std::time_t>(day) * 86400;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return dir_ / fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix_, tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, suffix_);
}

void RollingFileWriter::open(std::int64_t day) {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  current_ = file_for(day);
  // Append mode lets a restart on the same day continue the file; "e" keeps the descriptor from
  // being inherited across exec.
  file_ = std::fopen(current_.c_str(), "ae");
  if (!file_) {
    // The folder may have gone away underneath us: make it again and try once more.
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) throw cv::Error(fmt::format("failed to create log directory: {}", os_error_text(ec)));
    file_ = std::fopen(current_.c_str(), "ae");
  }
}

void RollingFileWriter::write(std::string_view line) {
  std::int64_t today = utc_day(clock_());
  // A clock set back keeps the current file, since only a later day rolls over.
  if (today > day_) {
    // Set before opening, so a failed open is not repeated for every line of that day.
    day_ = today;
    prune_log_files(dir_, prefix_, suffix_, max_files_);
    // open throws when the folder can't be made. On BackgroundWriter's thread an escaping
    // exception would end the process.
    try {
      open(day_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[logging] %s\n", e.what());
    }
    if (!file_)
      std::fprintf(stderr, "[logging] Failed to open log file %s: %s\n", current_.c_str(),
                   os_error_text(errno).c_str());
  }
  if (file_) std::fwrite(line.data(), 1, line.size(), file_);
}

void RollingFileWriter::flush() {
  if (file_) std::fflush(file_);
}

void ConsoleWriter::write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or broken console loses the line, as it would any other
    // write may take just part of the line; the loop sends the rest.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineWriter> writer, std::size_t capacity)
    : writer_(std::move(writer)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

BackgroundWriter::~BackgroundWriter() { stop(); }

// Doesn't wait for space: a full queue or a stopped writer refuses the line and returns false.
bool BackgroundWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
    ++accepted_;
  }
  wake_.notify_one();
  return true;
}

void BackgroundWriter::flush() {
  std::unique_lock lock(mutex_);
  // Lines pushed after this point don't lengthen the wait. Must not be called from the writer
  // thread, which alone advances written_.
  std::uint64_t target = accepted_;
  idle_.wait(lock, [&] { return written_ >= target; });
}

bool BackgroundWriter::flush_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::uint64_t target = accepted_;
  return idle_.wait_for(lock, limit, [&] { return written_ >= target; });
}

void BackgroundWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Lets one caller at a time test and join the thread; a second stop then finds it no longer
  // joinable. The id check keeps the thread from joining itself.
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BackgroundWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping ends the loop only once the queue is empty, so accepted lines are still written.
    if (queue_.empty() && stopping_) break;
    std::deque<std::string> batch;
    // Taking the whole queue lets the slow writing run unlocked, so push is not held up. Lines in
    // the batch no longer count towards capacity_.
    batch.swap(queue_);
    lock.unlock();
    for (const auto& line : batch) writer_->write(line);
    writer_->flush();
    lock.lock();
    // Raised after the writer's flush, so a waiting flush returns only when its lines have been
    // passed on.
    written_ += batch.size();
    idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace cv::log
