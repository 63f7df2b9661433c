// The command lines of the real programs: --help prints the usage and ends at once, with no
// window and no data directory; what a program does not take ends it with an error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

struct ProgramRun {
  int status = -1;  // the exit code, or -1 when the program did not exit by itself
  std::string out, err;
};

// Runs the program with its per-user folders under `home` and no display to open.
ProgramRun run(const std::string& program, const std::vector<std::string>& args, const cv::testing::TempDir& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("XDG_") ||
        v.starts_with("HOME="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home.path().string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (home / "out.txt").string(), err = (home / "err.txt").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProgramRun r;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace

TEST(CommandLine, DesktopProgramPrintsItsUsageOrItsError) {
  const std::string program = std::string(CORVELLA_BINARY_DIR) + "/corvella";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "no desktop program in this build";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of what it prints on its standard output
    std::string err;  // the start of what it prints on its error output
  } cases[] = {
      {{"--help"}, 0, "Usage: corvella [--help]\n", ""},
      {{"-h"}, 0, "Usage: corvella [--help]\n", ""},
      // GTK's own options are GTK's; the help needs no display all the same.
      {{"--display=:77", "--help"}, 0, "Usage: corvella [--help]\n", ""},
      {{"--name", "reader", "-h"}, 0, "Usage: corvella [--help]\n", ""},
      {{"--version"}, 2, "", "corvella: unknown option '--version'\nTry 'corvella --help'"},
      {{"feeds.opml"}, 2, "", "corvella: unexpected argument 'feeds.opml'\n"},
      {{"--", "x"}, 2, "", "corvella: unexpected argument 'x'\n"},
  };
  for (const auto& c : cases) {
    const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    cv::testing::TempDir home;
    const ProgramRun r = run(program, c.args, home);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << ": " << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << what << ": " << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << what;
      EXPECT_NE(r.out.find("-h, --help"), std::string::npos) << r.out;
    }
    // Nothing of the program's own was made: no data directory, no launcher file.
    EXPECT_FALSE(std::filesystem::exists(home / "data")) << what;
    EXPECT_FALSE(std::filesystem::exists(home / "config")) << what;
  }
}

TEST(CommandLine, HeadlessProgramPrintsItsUsage) {
  const std::string program = std::string(CORVELLA_BINARY_DIR) + "/corvella-headless";
  for (const char* help : {"--help", "-h"}) {
    cv::testing::TempDir home;
    const ProgramRun r = run(program, {help}, home);
    EXPECT_EQ(r.status, 0) << help << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("usage: corvella-headless [--port N]\n", 0), 0u) << r.out;
    EXPECT_FALSE(std::filesystem::exists(home / "data")) << help;
  }
  cv::testing::TempDir home;
  const ProgramRun r = run(program, {"--port", "x"}, home);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: corvella-headless [--port N]\n");
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
}
