#include "shell/headless/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "formats/error.hpp"

namespace cv::headless {

namespace {

using Clock = std::chrono::steady_clock;

// One connection's socket under the request deadline. Every wait also watches the stop fd, so
// a stopping server ends the connection at once.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, int stop_fd, const ConnectionLimits& limits)
      : sock_(sock), stop_fd_(stop_fd), limits_(limits), deadline_(Clock::now() + limits.head) {}

  // From here on the body is read: it may take the grace plus its size at the minimum rate.
  void head_read() {
    body_started_ = Clock::now();
    body_bytes_ = 0;
    in_body_ = true;
  }

  bool is_readable() const override { return off_ < size_ || wait_for(POLLIN, read_deadline()); }

  bool is_writable() const override { return has_room() && peer_open(); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (off_ == size_) {
      if (!is_readable()) return -1;
      ssize_t n = retry([&] { return recv(sock_, buf_.data(), buf_.size(), 0); });
      if (n <= 0) return n;
      off_ = 0;
      size_ = static_cast<std::size_t>(n);
      if (in_body_) body_bytes_ += size_;
    }
    std::size_t n = std::min(size, size_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!has_room()) return -1;
    return retry([&] { return send(sock_, ptr, size, MSG_NOSIGNAL); });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  template <class F>
  static ssize_t retry(F f) {
    ssize_t n;
    do n = f();
    while (n < 0 && errno == EINTR);
    return n;
  }

  Clock::time_point read_deadline() const {
    if (!in_body_) return deadline_;
    auto earned = std::chrono::milliseconds(body_bytes_ * 1000 / limits_.min_body_rate);
    return body_started_ + limits_.body_grace + earned;
  }

  // True once the socket is ready for events before the deadline and the server is not stopping.
  bool wait_for(short events, Clock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      std::array<pollfd, 2> fds{{{sock_, events, 0}, {stop_fd_, POLLIN, 0}}};
      int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60'000)));
      if (n < 0 && errno != EINTR) return false;
      if (fds[1].revents) return false;
      if (fds[0].revents & (events | POLLHUP | POLLERR)) return true;
    }
  }

  // A write must find room within the stall limit.
  bool has_room() const { return wait_for(POLLOUT, Clock::now() + limits_.write_stall); }

  // False once the client has closed its side: an event stream with nobody to read it ends.
  bool peer_open() const {
    char c;
    ssize_t n = recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  template <class Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) ip = text;
    port = ntohs(addr.sin_port);
  }

  int sock_;
  int stop_fd_;
  const ConnectionLimits& limits_;
  Clock::time_point deadline_;
  Clock::time_point body_started_{};
  std::size_t body_bytes_ = 0;
  bool in_body_ = false;
  std::array<char, 4096> buf_{};
  std::size_t off_ = 0;
  std::size_t size_ = 0;
};

// A thread for each connection, started as connections come and kept for the next ones, up to
// a cap; past it a connection waits for the first free thread. Shutting down wakes every
// connection through the stop fd and joins the threads.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ConnectionThreads(std::size_t cap, int stop_fd) : cap_(cap), stop_fd_(stop_fd) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(fn));
    if (pending_.size() > idle_ && threads_.size() < cap_) threads_.emplace_back([this] { work(); });
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      --idle_;
      // Connections still waiting at a stop are run too: they close at once.
      if (pending_.empty()) return;
      auto fn = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t cap_;
  const int stop_fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> pending_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

BridgeServer::BridgeServer() : stop_fd_(eventfd(0, EFD_CLOEXEC)) {
  if (stop_fd_ < 0) throw Error("no eventfd for the bridge server");
  new_task_queue = [this] { return new ConnectionThreads(kMaxConnections, stop_fd_); };
}

BridgeServer::~BridgeServer() { close(stop_fd_); }

int BridgeServer::bind_loopback(int port) {
  const int bound = port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  // The library listens with a queue of a few connections; listening again only deepens it.
  if (bound >= 0 && ::listen(svr_sock_, kListenBacklog) != 0) return -1;
  return bound;
}

bool BridgeServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  if (svr_sock_ != INVALID_SOCKET) {
    ConnectionStream stream(sock, stop_fd_, limits_);
    bool closed = false;
    // One request per connection: a refused request may leave its body unread.
    ok = process_request(stream, /*close_connection=*/true, closed,
                         [&stream](httplib::Request&) { stream.head_read(); });
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace cv::headless
