#include "logging/logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "formats/error.hpp"
#include "logging/log_file.hpp"
#include "logging/logging_setup.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace cv::log {
namespace fs = std::filesystem;

namespace {

struct Logger {
  Filter filter;
  bool color = false;
  std::shared_ptr<BackgroundWriter> console;  // stdout, behind its queue like the file
  std::shared_ptr<BackgroundWriter> file;
  std::function<void(const Record&)> sink;  // tests only
  Logger* older_test_logger = nullptr;       // tests only: the test logger set before this one
};

// Loggers are never freed: a record may be in flight on another thread while one is replaced.
std::atomic<Logger*> g_logger{nullptr};
Logger* g_installed = nullptr;     // what init_logging set, restored after a test sink
Logger* g_test_loggers = nullptr;  // every test logger set so far (newest first), kept like the others
std::mutex g_mutex;                // guards the three above on change, and the log directory
fs::path g_log_dir;
// How long the end of the process waits for a console that is not being read.
constexpr std::chrono::seconds kConsoleFlushLimit{1};

std::uint64_t this_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t id = next.fetch_add(1);
  return id;
}

std::string timestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view upper_level(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return " INFO";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Source paths are shown from the app folder down ("src/commands.cpp").
std::string_view short_source(const char* file) {
  std::string_view f = file ? file : "";
  if (auto p = f.rfind("apps/desktop/"); p != std::string_view::npos) return f.substr(p + 13);
  return f;
}

bool no_color() {
  const char* v = std::getenv("NO_COLOR");
  return v && *v;
}

void flush_at_exit() {
  Logger* l = g_logger.load();
  if (l && l->file) l->file->stop();
  if (l && l->console) l->console->flush_for(kConsoleFlushLimit);
  std::fflush(stdout);
}

}  // namespace

bool enabled(std::string_view target, Level level) {
  Logger* l = g_logger.load(std::memory_order_acquire);
  return l && l->filter.passes(target, level);
}

void write(Level level, std::string_view target, const char* file, int line, std::string message) {
  Logger* l = g_logger.load(std::memory_order_acquire);
  if (!l) return;
  std::string clean = strip_url_credentials(message);
  Record r{level, target, file, line, clean, std::chrono::system_clock::now(), this_thread_number()};
  if (l->sink) {
    l->sink(r);
    return;
  }
  // Neither output is written on the caller's thread: a stalled console or disk would hold
  // whatever the caller holds, the database lock included.
  if (l->console) l->console->push(format_console_lines(r, l->color));
  if (l->file) l->file->push(format_file_line(r));
}

std::string format_file_line(const Record& r) {
  return fmt::format("{} {} ThreadId({:02}) {}: {}\n", timestamp(r.time), upper_level(r.level), r.thread_id,
                     r.target, r.message);
}

std::string format_console_lines(const Record& r, bool color) {
  if (!color)
    return fmt::format("  {} {} {}: {}\n    at {}:{}\n\n", timestamp(r.time), upper_level(r.level), r.target,
                       r.message, short_source(r.file), r.line);
  return fmt::format("  \x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[1m{}:\x1b[0m {}\n    \x1b[2mat {}:{}\x1b[0m\n\n",
                     timestamp(r.time), level_color(r.level), upper_level(r.level), r.target, r.message,
                     short_source(r.file), r.line);
}

std::string strip_url_credentials(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t host = sep + 3;
    // The authority ends at the path, query, fragment, or anything that cannot be part of a URL.
    std::size_t end = host;
    while (end < text.size()) {
      char c = text[end];
      if (c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' ||
          static_cast<unsigned char>(c) <= ' ')
        break;
      ++end;
    }
    auto at = text.substr(host, end - host).rfind('@');
    out.append(text.substr(pos, host - pos));
    pos = at == std::string_view::npos ? host : host + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

Level parse_log_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

Guard::Guard(std::shared_ptr<BackgroundWriter> writer) : writer_(std::move(writer)) {}
Guard::~Guard() {
  if (writer_) writer_->stop();
}
void Guard::flush() {
  if (writer_) writer_->flush();
}

std::shared_ptr<Guard> init_logging(const LogConfig& config) {
  auto logger = std::make_unique<Logger>();
  logger->filter = Filter::choose(std::getenv(kFilterEnvVar), config.level);
  std::fprintf(stderr, "[logging] Log filter initialized: %s\n", logger->filter.text().c_str());
  logger->color = !no_color();
  logger->console = std::make_shared<BackgroundWriter>(std::make_unique<ConsoleWriter>(STDOUT_FILENO));

  std::shared_ptr<Guard> guard;
  if (config.file_logging) {
    std::error_code ec;
    fs::create_directories(config.log_dir, ec);
    if (ec)
      throw cv::Error("Failed to create logs directory: " + os_error_text(ec));
    std::unique_ptr<RollingFileWriter> writer;
    try {
      writer = std::make_unique<RollingFileWriter>(config.log_dir, "corvella", "log", 14);
    } catch (const std::exception& e) {
      throw cv::Error(fmt::format("Failed to create file appender: {}", e.what()));
    }
    logger->file = std::make_shared<BackgroundWriter>(std::move(writer));
    guard = std::make_shared<Guard>(logger->file);
  }

  std::lock_guard lock(g_mutex);
  if (g_installed)
    throw cv::Error("Failed to set subscriber: a global default logger has already been set");
  g_installed = logger.release();
  g_log_dir = config.log_dir;
  g_logger.store(g_installed, std::memory_order_release);
  static bool hooked = (std::atexit(flush_at_exit), true);
  (void)hooked;
  return guard;
}

void flush() {
  Logger* l = g_logger.load();
  if (l && l->file) l->file->flush();
  if (l && l->console) l->console->flush_for(kConsoleFlushLimit);
}

fs::path configured_log_dir() {
  std::lock_guard lock(g_mutex);
  return g_log_dir;
}

namespace detail {
void set_test_sink(std::function<void(const Record&)> sink, const Filter* filter) {
  std::lock_guard lock(g_mutex);
  if (!sink) {
    g_logger.store(g_installed);
    return;
  }
  auto* l = new Logger();
  l->filter = filter ? *filter : Filter::parse_lenient("trace");
  l->sink = std::move(sink);
  l->older_test_logger = g_test_loggers;
  g_test_loggers = l;
  g_logger.store(l);
}
}  // namespace detail

}  // namespace cv::log
