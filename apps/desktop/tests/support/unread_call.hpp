#pragma once
// A call to the program on a connection of its own, whose answer is left unread: the socket turns
// readable as the answer's first bytes arrive and stays so. The program sends its answers in turn
// on loopback, each into its peer's socket before the next, so once a later answer has been read,
// every call answered before it reads as answered here; a thread that counts after its own read
// could still be on its way to the count.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "support/headless_process.hpp"

namespace cv::testing {

class UnreadCall {
 public:
  UnreadCall(const HeadlessProcess& app, const std::string& command, const std::string& body) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(app.port));
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("no connection to the program");
    }
    const std::string request = fmt::format(
        "POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        command, app.port, app.token, body.size(), body);
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        close(fd_);
        throw std::runtime_error("the call could not be sent");
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  ~UnreadCall() {
    if (fd_ >= 0) close(fd_);
  }
  UnreadCall(const UnreadCall&) = delete;
  UnreadCall& operator=(const UnreadCall&) = delete;

  // True once an answer (or the connection's end) has arrived.
  bool answered() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
};

}  // namespace cv::testing
