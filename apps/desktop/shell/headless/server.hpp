#pragma once
// The bridge's HTTP server: cpp-httplib's request handling on a socket layer of its own. A
// request must arrive whole in time (see ConnectionLimits); every connection has a thread of
// its own, up to kMaxConnections, so a slow client or an open event stream holds no thread a
// call waits for; and a stop ends every connection at once instead of waiting for its client.
#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace cv::headless {

// Bodies may be up to 32 MiB (an OPML import), so the body's deadline grows with its size.
struct ConnectionLimits {
  std::chrono::milliseconds head{5000};         // from taking the connection to the end of the head
  std::chrono::milliseconds body_grace{5000};   // the body's time beyond its size at the rate
  std::size_t min_body_rate = 1u << 20;         // bytes a second
  std::chrono::milliseconds write_stall{5000};  // for each write to find room
};

class BridgeServer : public httplib::Server {
 public:
  static constexpr std::size_t kMaxConnections = 128;
  // Connections waiting to be taken. The page fires a hundred calls at once (a logo refresh for
  // every feed of a long list), and a connection that finds the queue full is tried again by its
  // client only a second later: the queue holds such a burst whole.
  static constexpr int kListenBacklog = 1024;

  BridgeServer();
  ~BridgeServer() override;
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds to 127.0.0.1 at the port (0: any free one) with the listening queue above; gives the
  // port, or -1 when it cannot be had.
  int bind_loopback(int port);

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  int stop_fd_;  // an eventfd, readable once the server stops
};

}  // namespace cv::headless
