#pragma once
// The real corvella-headless, started for one test with its data under a temp folder, and an
// HTTP client that carries its bridge token. Stopped with SIGTERM at scope end; a test may also
// kill it outright and start it again on the same data.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/scoped_xdg.hpp"

namespace cv::testing {

class HeadlessProcess {
 public:
  ScopedXdg xdg;
  std::string token;
  int port = 0;

  HeadlessProcess() { start(); }
  ~HeadlessProcess() { stop(); }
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

  // Runs the program on this object's folders and waits for its listening line.
  void start() {
    std::string out = stdout_path();
    std::ofstream(out, std::ios::trunc).close();  // an earlier run's line must not be taken for this one's
    pid_ = fork();
    if (pid_ == 0) {
      // The console goes to a file nobody has to drain.
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      if (!f) _exit(127);
      std::string program = std::string(CORVELLA_BINARY_DIR) + "/corvella-headless";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    static const std::regex listening(R"(listening http://127\.0\.0\.1:(\d+)/ token=([0-9a-f]+))");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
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

  // Ends the program with SIGKILL, as a crash or a power cut would: nothing of it runs after.
  void kill_hard() { end_with(SIGKILL); }
  // Ends the program as SIGTERM does; start() runs it again on the same data.
  void stop() { end_with(SIGTERM); }

  // What the program has written on its console so far.
  std::string console() const {
    std::ifstream in(stdout_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_bearer_token_auth(token);
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }

  // POST /invoke/<command> with a JSON body as written.
  httplib::Result invoke(const std::string& command, const std::string& body) const {
    return client().Post("/invoke/" + command, body, "application/json");
  }

 private:
  std::string stdout_path() const { return (xdg.root / "stdout.txt").string(); }

  void end_with(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_status_ = status;
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int exit_status_ = 0;
};

}  // namespace cv::testing
