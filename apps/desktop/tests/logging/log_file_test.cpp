#include "logging/log_file.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/seconds_to_run.hpp"

namespace fs = std::filesystem;

namespace {
fs::path temp_dir(const char* name) {
  auto d = fs::temp_directory_path() / fmt::format("corvella-{}-{}", name, ::getpid());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(LogFile, PrunesToThirteenByCreationTime) {
  auto dir = temp_dir("prune");
  std::vector<std::string> names;
  for (int i = 1; i <= 14; ++i) names.push_back(fmt::format("corvella.2020-01-{:02}.log", i));
  names.push_back("corvella-notes.log");  // newest, and counted
  for (const auto& n : names) {
    std::ofstream(dir / n) << "x";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::ofstream(dir / "other.log") << "x";
  std::ofstream(dir / "corvella.txt") << "x";
  fs::create_directory(dir / "corvella.dir.log");  // not a regular file

  cv::log::prune_log_files(dir, "corvella", "log", 14);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(dir / names[i])) << names[i];
  for (std::size_t i = 2; i < names.size(); ++i) EXPECT_TRUE(fs::exists(dir / names[i])) << names[i];
  EXPECT_TRUE(fs::exists(dir / "other.log"));
  EXPECT_TRUE(fs::exists(dir / "corvella.txt"));
  EXPECT_TRUE(fs::exists(dir / "corvella.dir.log"));
  fs::remove_all(dir);
}

TEST(LogFile, RollsOverAtUtcMidnightAndPrunes) {
  auto dir = temp_dir("roll");
  for (int i = 1; i <= 13; ++i) {
    std::ofstream(dir / fmt::format("corvella.2020-01-{:02}.log", i)) << "old";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  using namespace std::chrono;
  // 2026-05-14 23:59:59 UTC
  sys_seconds t{seconds{1778803199}};
  {
    cv::log::RollingFileWriter w(dir, "corvella", "log", 14, [&] { return system_clock::time_point(t); });
    EXPECT_EQ(w.current_file().filename(), "corvella.2026-05-14.log");
    EXPECT_TRUE(fs::exists(dir / "corvella.2020-01-01.log"));  // 13 old + current = 14
    w.write("before\n");
    t += seconds{1};
    w.write("after\n");
    EXPECT_EQ(w.current_file().filename(), "corvella.2026-05-15.log");
    w.flush();
  }
  EXPECT_EQ(slurp(dir / "corvella.2026-05-14.log"), "before\n");
  EXPECT_EQ(slurp(dir / "corvella.2026-05-15.log"), "after\n");
  EXPECT_FALSE(fs::exists(dir / "corvella.2020-01-01.log"));  // pruned at the switch
  EXPECT_TRUE(fs::exists(dir / "corvella.2020-01-02.log"));
  fs::remove_all(dir);
}

TEST(LogFile, BackgroundWriterWritesInOrderAndStops) {
  auto dir = temp_dir("bg");
  auto w = std::make_unique<cv::log::RollingFileWriter>(dir, "corvella", "log", 14);
  auto path = w->current_file();
  cv::log::BackgroundWriter bg(std::move(w));
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(bg.push(fmt::format("{}\n", i)));
  bg.flush();
  std::string want;
  for (int i = 0; i < 1000; ++i) want += fmt::format("{}\n", i);
  EXPECT_EQ(slurp(path), want);
  bg.stop();
  EXPECT_FALSE(bg.push("late\n"));
  fs::remove_all(dir);
}

TEST(LogFile, AConsoleNobodyReadsNeitherBlocksTheCallerNorLosesOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::size_t capacity = 1000;
  cv::log::BackgroundWriter bg(std::make_unique<cv::log::ConsoleWriter>(fds[1]), capacity);
  // Five megabytes against a pipe that holds 64 KB: the writer thread stalls at once. The caller
  // takes no longer over them than over the same lines to a console that takes everything at
  // once (beside it, on the same machine): a push that waited for room, even briefly, would take
  // hundreds of times as long.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  cv::log::BackgroundWriter read_at_once(std::make_unique<cv::log::ConsoleWriter>(null_fd), capacity);
  auto push_all = [](cv::log::BackgroundWriter& to) {
    std::size_t n = 0;
    for (int i = 0; i < 5000; ++i) n += to.push(fmt::format("{:05} {}\n", i, std::string(1000, 'x')));
    return n;
  };
  std::optional<std::size_t> first;
  const double ratio = cv::testing::times_as_long(
      [&] {
        const std::size_t n = push_all(bg);
        if (!first) first = n;
      },
      [&] { push_all(read_at_once); }, 20.0);
  read_at_once.stop();
  close(null_fd);
  EXPECT_LT(ratio, 20.0) << "the caller waited for the stalled writer";
  const std::size_t accepted = *first;
  EXPECT_GE(accepted, capacity);
  EXPECT_LT(accepted, 5000u) << "a full queue drops what comes next";
  EXPECT_FALSE(bg.flush_for(std::chrono::milliseconds(50)));

  // Once someone reads, everything accepted comes out whole and in order.
  std::string read;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) read.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(bg.flush_for(std::chrono::seconds(10)));
  bg.stop();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(read.size(), accepted * 1007);
  int last = -1;
  for (std::size_t i = 0; i < accepted; ++i) {
    int number = std::stoi(read.substr(i * 1007, 5));
    ASSERT_GT(number, last) << "line " << i;
    last = number;
  }
}
