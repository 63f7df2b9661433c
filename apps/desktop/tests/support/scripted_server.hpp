#pragma once
// A host on 127.0.0.1 that answers each request with bytes written out whole by the test (any
// head a server might send: two Location headers, a blank one, any codings), and notes what each
// request asked and with which credentials. A reply may stall: its bytes are sent, and then the
// connection is held open, silent, until the server stops. A server made down is bound but not
// listening, so that it refuses every connection at once, until it comes up on the same port.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cv::testing {

class ScriptedServer {
 public:
  struct Reply {
    std::string bytes;   // the whole response, head and body
    bool stall = false;  // hold the connection open after the bytes
  };
  // What one request showed: its request line and the credentials it carried.
  struct Seen {
    std::string line;
    std::string authorization;
    std::string cookie;
    bool operator==(const Seen&) const = default;
  };

  enum class Start { Up, Down };

  explicit ScriptedServer(Start start = Start::Up) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("no scripted server");
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (start == Start::Up) come_up();
  }
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (accepting_.joinable()) accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (int c : open_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
    for (int c : open_) close(c);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Starts answering on the port, once.
  void come_up() {
    if (accepting_.joinable()) return;
    if (listen(fd_, 64) != 0) throw std::runtime_error("the scripted server cannot listen");
    accepting_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        open_.push_back(c);
        serving_.emplace_back([this, c] { serve(c); });
      }
    });
  }

  // The reply to a request for `target` (path and query as sent); a target with none gets 404.
  void on(const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }
  std::vector<Seen> take_seen() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  int port() const { return port_; }

 private:
  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Seen seen;
    seen.line = in.substr(0, in.find("\r\n"));
    for (std::size_t at = in.find("\r\n") + 2; at < in.size();) {
      const std::size_t end = in.find("\r\n", at);
      const std::string header = in.substr(at, end - at);
      at = end + 2;
      const auto colon = header.find(':');
      if (colon == std::string::npos) continue;
      std::string name = header.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const std::string value = header.substr(header.find_first_not_of(' ', colon + 1));
      if (name == "authorization") seen.authorization = value;
      if (name == "cookie") seen.cookie = value;
    }
    const auto sp1 = seen.line.find(' '), sp2 = seen.line.rfind(' ');
    const std::string target = seen.line.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      if (auto it = replies_.find(target); it != replies_.end()) reply = it->second;
    }
    for (std::size_t sent = 0; sent < reply.bytes.size();) {
      const ssize_t n = send(c, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    if (!reply.stall) {
      shutdown(c, SHUT_WR);
      return;
    }
    // Silent until the peer goes or the server stops.
    while (recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> serving_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

}  // namespace cv::testing
