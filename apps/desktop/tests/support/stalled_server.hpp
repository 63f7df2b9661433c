/*
 * An accept thread started by the constructor puts each new socket into a list shared under a
 * mutex, and nothing is read from or written to it, so a client sees an open but silent connection
 * until the destructor closes them all.
 */
#pragma once
// A host on 127.0.0.1 that takes every connection and never answers: each request to it waits
// out its whole time-out unless it is aborted.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace cv::testing {

class StalledServer {
 public:
  StalledServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4096) != 0)
      throw std::runtime_error("no stalled server");
    // The bind left the port at 0, so the kernel chose a free one; it is read back here for
    // base().
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        held_.push_back(c);
      }
    });
  }
  ~StalledServer() {
    // On Linux the shutdown makes the blocked accept fail, which is the thread's only way out of
    // its loop. Once it is joined, held_ has no other writer.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;

  // Connections taken so far.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string url(int n) const { return fmt::format("{}/feed/{}.xml", base(), n); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

}  // namespace cv::testing
