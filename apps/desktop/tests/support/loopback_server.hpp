#pragma once
// A cpp-httplib server on 127.0.0.1 with a free port, run on its own thread for one test.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace cv::testing {

class LoopbackServer {
 public:
  httplib::Server server;

  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }

  // Call after the routes are set.
  void start() {
    // One request per connection: idle keep-alive connections would hold the server's
    // threads (and its stop) for the keep-alive time-out.
    server.set_keep_alive_max_count(1);
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  void stop() {
    if (thread_.joinable()) {
      while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace cv::testing
