// corvella-headless [--port N]: the program without a window, serving the command bridge, the
// event stream and the page on 127.0.0.1. For tests and tooling.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "app/startup.hpp"
#include "formats/error.hpp"
#include "logging/logging.hpp"
#include "logging/logging_setup.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/headless/routes.hpp"
#include "shell/headless/server.hpp"

namespace {

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw cv::Error("no random bytes for the bridge token");
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

constexpr int kHelp = -2;

// The port asked for (0: any free one), kHelp, or -1 for a command line it does not take.
int parse_port(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    if (a == "--help" || a == "-h") return kHelp;
    if (a == "--port" && i + 1 < argc) v = argv[++i];
    else if (a.rfind("--port=", 0) == 0) v = a.substr(7);
    else return -1;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || n < 0 || n > 65535) return -1;
    port = static_cast<int>(n);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  int port = parse_port(argc, argv);
  if (port == kHelp) {
    std::printf(
        "usage: corvella-headless [--port N]\n\n"
        "The program without a window: it serves its page and command bridge on 127.0.0.1:N (0, the\n"
        "default, for any free port) and prints \"listening http://127.0.0.1:PORT/ token=HEX\" when ready.\n");
    return 0;
  }
  if (port < 0) {
    std::fprintf(stderr, "usage: corvella-headless [--port N]\n");
    return 2;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  cv::headless::HeadlessShell shell(io);
  // Set before the core starts, so that a signal during the set-up already quits as any other.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    LOG_INFO("corvella", "Stopping on signal");
    work.reset();
    io.stop();
  });

  std::shared_ptr<cv::AppState> state;
  try {
    state = cv::setup_hook(shell);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the application: %s\n", e.what());
    cv::log::flush();
    return 101;
  }

  cv::headless::BridgeServer server;
  const int bound = server.bind_loopback(port);
  if (bound < 0) {
    std::fprintf(stderr, "error: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  const cv::headless::Routes routes{io, shell, *state, random_token(), bound};
  cv::headless::install_routes(server, routes);
  std::atomic<bool> listen_ended{false};
  std::thread server_thread([&] {
    server.listen_after_bind();
    listen_ended = true;
  });
  // A stop before the server runs is lost (it would accept forever): the listening line waits.
  while (!server.is_running() && !listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::printf("listening http://127.0.0.1:%d/ token=%s\n", bound, routes.token.c_str());
  std::fflush(stdout);

  io.run();

  // The core quits first, within its bound: calls still waiting on the ended loop are answered
  // 503, and the runtime's work is stopped before the server, the state and the shell go.
  shell.events().close_all();
  cv::quit_app(*state, 0);
  server.stop();
  server_thread.join();
  cv::log::flush();
  std::fflush(stdout);
  return 0;
}
