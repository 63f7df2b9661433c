#pragma once
// The real corvella-headless, started for one test with its data under a temp folder, and an
// HTTP client that carries its bridge token. Stopped with SIGTERM at scope end; a test may also
// kill it outright and start it again on the same data.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scoped_xdg.hpp"

namespace cv::testing {

// How the program is started, beyond its own folders.
struct HeadlessOptions {
  // The console is a pipe read only up to the listening line, as when the program's output goes
  // to a pipe nobody drains.
  bool unread_console = false;
  // The open-file limit (soft, hard) the program starts with; none: the test's own.
  std::optional<std::pair<rlim_t, rlim_t>> open_files;
  // Variables added to the program's environment (LD_PRELOAD, ...).
  std::vector<std::pair<std::string, std::string>> env;
  // The program's error output goes to a file, read by errors(), instead of the test's own.
  bool keep_errors = false;
};

class HeadlessProcess {
 public:
  ScopedXdg xdg;
  std::string token;
  int port = 0;

  explicit HeadlessProcess(bool unread_console = false) : HeadlessProcess(console_only(unread_console)) {}
  explicit HeadlessProcess(HeadlessOptions options) : options_(std::move(options)) { start(); }
  ~HeadlessProcess() {
    stop();
    if (console_pipe_ >= 0) close(console_pipe_);
  }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  // True while the process has not exited.
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    exit_status_ = status;
    pid_ = -1;
    return false;
  }
  int exit_status() const { return exit_status_; }
  pid_t pid() const { return pid_; }

  // The most memory the process has had resident so far, in bytes (VmHWM of its status).
  std::uint64_t peak_resident_bytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
  }

  // Runs the program on this object's folders and waits for its listening line.
  void start() {
    std::string out = stdout_path();
    std::ofstream(out, std::ios::trunc).close();  // an earlier run's line must not be taken for this one's
    // Everything the child needs is made before the fork: between fork and exec a child of a
    // process with threads may not allocate.
    const std::string program = std::string(CORVELLA_BINARY_DIR) + "/corvella-headless";
    const std::string err = stderr_path();
    std::vector<std::string> env_text = environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipe_ends[2] = {-1, -1};
    if (options_.unread_console) {
      if (console_pipe_ >= 0) close(console_pipe_);
      if (pipe(pipe_ends) != 0) throw std::runtime_error("no pipe for the console");
      console_pipe_ = pipe_ends[0];
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (options_.unread_console) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
      } else if (!std::freopen(out.c_str(), "w", stdout)) {  // a file nobody has to drain
        _exit(127);
      }
      if (options_.keep_errors) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
      }
      if (options_.open_files) {
        rlimit limit{options_.open_files->first, options_.open_files->second};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execve(program.c_str(), argv, envp.data());
      _exit(127);
    }
    if (options_.unread_console) {
      close(pipe_ends[1]);
      piped_.clear();
    }
    static const std::regex listening(R"(listening http://127\.0\.0\.1:(\d+)/ token=([0-9a-f]+))");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      if (options_.unread_console) read_console_pipe();
      std::string s = console();
      if (std::regex_search(s, m, listening)) {
        port = std::stoi(m[1]);
        token = m[2];
        return;
      }
      if (!alive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("corvella-headless did not start");
  }

  // Sends the signal and waits up to limit for the program to end, giving the time it took; a
  // program still running then is killed outright and the answer is nullopt. after_signal, if
  // given, runs as soon as the signal is sent (to let go of what the test held until then).
  std::optional<std::chrono::milliseconds> end_within(int signal, std::chrono::milliseconds limit,
                                                      const std::function<void()>& after_signal = {}) {
    if (pid_ <= 0) return std::chrono::milliseconds(0);
    const auto sent = std::chrono::steady_clock::now();
    kill(pid_, signal);
    if (after_signal) after_signal();
    while (std::chrono::steady_clock::now() - sent < limit) {
      if (!alive())
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill_hard();
    return std::nullopt;
  }

  // Ends the program with SIGKILL, as a crash or a power cut would: nothing of it runs after.
  void kill_hard() { end_with(SIGKILL); }
  // Ends the program as SIGTERM does; start() runs it again on the same data.
  void stop() { end_with(SIGTERM); }

  // What the program has written on its console so far (for an unread console, up to the
  // listening line).
  std::string console() const {
    if (options_.unread_console) return piped_;
    return read_file(stdout_path());
  }

  // What the program has written on its error output so far, in every run of this object (with
  // keep_errors).
  std::string errors() const { return read_file(stderr_path()); }
  bool keeps_errors() const { return options_.keep_errors; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_bearer_token_auth(token);
    // Only a call that never answers meets it: a loaded machine stretches a large page's
    // opening past a minute.
    c.set_read_timeout(std::chrono::seconds(180));
    return c;
  }

  // POST /invoke/<command> with a JSON body as written.
  httplib::Result invoke(const std::string& command, const std::string& body) const {
    return client().Post("/invoke/" + command, body, "application/json");
  }

 private:
  static HeadlessOptions console_only(bool unread_console) {
    HeadlessOptions options;
    options.unread_console = unread_console;
    return options;
  }

  std::string stdout_path() const { return (xdg.root / "stdout.txt").string(); }
  std::string stderr_path() const { return (xdg.root / "stderr.txt").string(); }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The test's environment (its folders included) with the options' variables over it.
  std::vector<std::string> environment() const {
    auto extra = options_.env;
    // The C library's reports of a corrupted heap go to the error output too, not to a terminal.
    if (options_.keep_errors) extra.emplace_back("LIBC_FATAL_STDERR_", "1");
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : extra) replaced = replaced || entry.starts_with(name + "=");
      if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
  }

  void read_console_pipe() {
    pollfd p{console_pipe_, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(console_pipe_, buf, sizeof buf);
      if (n <= 0) break;
      piped_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void end_with(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_status_ = status;
    pid_ = -1;
  }

  HeadlessOptions options_;
  int console_pipe_ = -1;  // the read end, for an unread console
  std::string piped_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

}  // namespace cv::testing
