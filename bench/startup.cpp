// Start-up of the desktop program: time to the page's first paint and the memory of the idle program.
//
// Every repetition launches build/corvella with fresh data, config and home folders on an X display
// (the one in DISPLAY, else an Xvfb this program starts), waits for the page's first-paint line on
// the console and then lets the program sit idle before sampling its memory.
//
//   bench_startup                                  five launches (the default repetitions)
//   CORVELLA_BIN=/path/to/corvella bench_startup   another build of the program
//   CORVELLA_BENCH_IDLE_S=10 bench_startup         idle time before the memory sample (default 5 s)
//   CORVELLA_FLOOR_BIN=/path/to/bare bench_startup another floor program (default: bench_bare_webview
//                                                  beside the program)
//
// Iteration time: from the spawn of the process until the first content is painted, taken from the
// page's own wall-clock stamp (a web view paints in its own process, so the moment the line reaches
// this program would come a little later). Counters, in MB: proportional set size (PSS, from
// /proc/<pid>/smaps_rollup; the resident set where that file is missing) of the main process alone
// and of the whole tree with the web view's helper processes; `procs` counts that tree.
//
// The floor: each repetition also launches bench_bare_webview (a bare window on the same web view
// that loads about:blank), alternating which of the two goes first, and reports the program's first
// paint and idle tree PSS as ratios to the bare window's (`paint_ratio`, `pss_ratio`).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_program;
fs::path g_floor;
std::string g_display;
pid_t g_xvfb = -1;
double g_idle_seconds = 5.0;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<fs::path> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

fs::path default_program() {
  if (const char* bin = std::getenv("CORVELLA_BIN")) return bin;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path()) / "corvella";
}

// Reads what is available on fd into buf; false once the writer has closed its end.
bool drain(int fd, std::string& buf) {
  char chunk[8192];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Waits up to `ms` for input on fd; true when there is some (or the writer closed).
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// An Xvfb of our own on the first free display number it finds (it reports the number when ready).
bool start_xvfb(const fs::path& xvfb) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  int devnull = ::open("/dev/null", O_WRONLY);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  std::string bin = xvfb.string();
  std::vector<const char*> argv = {bin.c_str(), "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                   nullptr};
  int rc = posix_spawn(&g_xvfb, bin.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(devnull);
  if (rc != 0) {
    ::close(fds[0]);
    g_xvfb = -1;
    return false;
  }
  std::string number;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (!wait_readable(fds[0], 200)) continue;
    if (!drain(fds[0], number)) break;
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return false;
  g_display = ":" + number.substr(0, number.find('\n'));
  return true;
}

void stop_xvfb() {
  if (g_xvfb <= 0) return;
  ::kill(g_xvfb, SIGTERM);
  ::waitpid(g_xvfb, nullptr, 0);
  g_xvfb = -1;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The process and all of its descendants, the process first.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    children.emplace(parent_of(pid), pid);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// kB of the first line that begins with `key` in a /proc file, if there is one.
std::optional<long> proc_kb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return std::nullopt;
}

struct Memory {
  long pss_kb = 0;  // PSS where the kernel reports it, else RSS
  long rss_kb = 0;
  bool pss = true;
};

Memory memory_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Memory m;
  auto rss = proc_kb(dir + "/status", "VmRSS:");
  m.rss_kb = rss.value_or(0);
  if (auto pss = proc_kb(dir + "/smaps_rollup", "Pss:")) {
    m.pss_kb = *pss;
  } else {
    m.pss_kb = m.rss_kb;
    m.pss = false;
  }
  return m;
}

// Ends the program and its helpers. Only the bench's own unreaped children are signalled, so a
// number the system has handed to another process since is never touched.
void end_tree(pid_t main, const std::vector<pid_t>& tree) {
  auto wait_for = [](pid_t pid, Clock::time_point deadline) {
    for (;;) {
      pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return true;  // reaped, or not ours (already gone)
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  ::kill(main, SIGTERM);
  if (!wait_for(main, Clock::now() + std::chrono::seconds(10))) {
    ::kill(main, SIGKILL);
    ::waitpid(main, nullptr, 0);
  }
  // The helpers that outlive the program are handed to the bench, their reaper.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (pid_t pid : tree) {
    if (pid == main || wait_for(pid, deadline)) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

struct Launch {
  pid_t pid = -1;
  int out = -1;
};

Launch launch(const fs::path& program, const fs::path& root) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["DISPLAY"] = g_display;
  env["HOME"] = root.string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["CORVELLA_CONSOLE"] = "1";
  env.erase("CORVELLA_LOG");
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string bin = program.string();
  char* argv[] = {bin.data(), nullptr};
  Launch l;
  int rc = posix_spawn(&l.pid, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  l.out = fds[0];
  return l;
}

// The page's line: "[App] First paint after N ms (epoch E)", E in ms since the Unix epoch.
const std::regex kPaintLine(R"(First paint after (\d+) ms \(epoch ([0-9.]+)\))");

struct Sample {
  double paint_ms = 0, nav_to_paint_ms = 0, line_seen_ms = 0;
  Memory main, all;
  std::size_t procs = 0;
};

// One launch of `program` up to its first paint and through the idle time; the error text on failure.
std::optional<Sample> measure(const fs::path& program, std::string& error) {
  fs::path root = fs::temp_directory_path() / ("corvella-bench-startup-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(root);

  const double spawned_epoch = epoch_ms();
  const auto spawned = Clock::now();
  Launch l = launch(program, root);
  if (l.pid <= 0) {
    error = "cannot start " + program.filename().string();
    fs::remove_all(root);
    return std::nullopt;
  }

  std::string log;
  std::smatch paint;
  std::optional<double> arrived_ms;
  auto deadline = spawned + std::chrono::seconds(60);
  bool open = true;
  while (open && Clock::now() < deadline) {
    if (!wait_readable(l.out, 100)) continue;
    open = drain(l.out, log);
    if (std::regex_search(log, paint, kPaintLine)) {
      arrived_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
      break;
    }
  }
  if (!arrived_ms) {
    end_tree(l.pid, process_tree(l.pid));
    ::close(l.out);
    std::fprintf(stderr, "%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    error = program.filename().string() + (open ? ": no first-paint line within 60 s" : ": ended before its first paint");
    fs::remove_all(root);
    return std::nullopt;
  }
  Sample sample;
  sample.nav_to_paint_ms = std::stod(paint[1].str());
  sample.paint_ms = std::stod(paint[2].str()) - spawned_epoch;
  sample.line_seen_ms = *arrived_ms;

  // Idle: keep reading the console so the program never blocks on a full pipe.
  auto idle_end = Clock::now() + std::chrono::duration<double>(g_idle_seconds);
  while (open && Clock::now() < idle_end) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(idle_end - Clock::now()).count());
    if (wait_readable(l.out, std::max(left, 1))) open = drain(l.out, log);
    if (log.size() > (1 << 20)) log.erase(0, log.size() - (1 << 16));
  }
  std::vector<pid_t> tree = process_tree(l.pid);
  sample.main = memory_of(l.pid);
  for (pid_t pid : tree) {
    Memory m = memory_of(pid);
    sample.all.pss_kb += m.pss_kb;
    sample.all.rss_kb += m.rss_kb;
    sample.all.pss = sample.all.pss && m.pss;
  }
  sample.procs = tree.size();
  end_tree(l.pid, tree);
  ::close(l.out);
  fs::remove_all(root);
  return sample;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

void BM_StartupFirstPaintAndIdleMemory(benchmark::State& state) {
  static int round = 0;
  const bool with_floor = !g_floor.empty();
  for (auto _ : state) {
    std::string error;
    std::optional<Sample> ours, floor;
    // Alternating the order keeps a warm cache or a busy moment from favouring one side.
    const bool floor_first = with_floor && round++ % 2 == 1;
    if (floor_first) floor = measure(g_floor, error);
    if (error.empty()) ours = measure(g_program, error);
    if (error.empty() && with_floor && !floor_first) floor = measure(g_floor, error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(ours->paint_ms / 1000.0);
    if (!ours->main.pss || !ours->all.pss) state.SetLabel("resident set (no smaps_rollup)");
    state.counters["nav_to_paint_ms"] = ours->nav_to_paint_ms;
    state.counters["line_seen_ms"] = ours->line_seen_ms;
    state.counters["main_pss_MB"] = mb(ours->main.pss_kb);
    state.counters["tree_pss_MB"] = mb(ours->all.pss_kb);
    state.counters["main_rss_MB"] = mb(ours->main.rss_kb);
    state.counters["tree_rss_MB"] = mb(ours->all.rss_kb);
    state.counters["procs"] = static_cast<double>(ours->procs);
    if (floor) {
      state.counters["floor_paint_ms"] = floor->paint_ms;
      state.counters["floor_tree_pss_MB"] = mb(floor->all.pss_kb);
      state.counters["paint_ratio"] = ours->paint_ms / floor->paint_ms;
      state.counters["pss_ratio"] = static_cast<double>(ours->all.pss_kb) / static_cast<double>(floor->all.pss_kb);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Five launches unless the command line asks for another number.
  std::vector<char*> args(argv, argv + argc);
  static char reps[] = "--benchmark_repetitions=5";
  bool has_reps = false;
  for (int i = 1; i < argc; ++i) has_reps = has_reps || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!has_reps) args.push_back(reps);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  if (const char* idle = std::getenv("CORVELLA_BENCH_IDLE_S")) g_idle_seconds = std::max(0.0, std::atof(idle));
  g_program = default_program();
  g_floor = g_program.parent_path() / "bench_bare_webview";
  if (const char* bin = std::getenv("CORVELLA_FLOOR_BIN")) g_floor = bin;
  if (::access(g_floor.c_str(), X_OK) != 0) {
    std::printf("bench_startup: no bare web view at %s; reporting without the floor\n", g_floor.c_str());
    g_floor.clear();
  }
  if (::access(g_program.c_str(), X_OK) != 0) {
    std::printf("bench_startup: skipped - no desktop program at %s (it needs GTK and WebKitGTK)\n", g_program.c_str());
    return 0;
  }
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    g_display = display;
  } else {
    auto xvfb = find_in_path("Xvfb");
    if (!xvfb) {
      std::printf("bench_startup: skipped - DISPLAY is unset and there is no Xvfb\n");
      return 0;
    }
    if (!start_xvfb(*xvfb)) {
      std::printf("bench_startup: skipped - Xvfb did not start\n");
      stop_xvfb();
      return 0;
    }
  }
  // The web view's helpers outlive their parent by a moment; as their reaper the bench waits for
  // them and never leaves one behind.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  benchmark::RegisterBenchmark("BM_StartupFirstPaintAndIdleMemory", BM_StartupFirstPaintAndIdleMemory)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_xvfb();
  return 0;
}
