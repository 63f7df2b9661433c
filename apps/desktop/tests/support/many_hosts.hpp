#pragma once
// Feed hosts by the thousand on loopback, each at an address of its own (127.10.0.1, 127.10.0.2,
// ...), as a real subscription list spreads over as many sites. What a host does is its kind:
// - healthy: answers a small feed of kFeedItems items at once (keep-alive);
// - slow: answers the same feed after 2 to 5 s;
// - silent: takes the connection and reads, but never answers;
// - large: answers a feed of about 16 MB, kLargeItems ordinary items;
// - large gzip: answers the same feed gzip-compressed, with Content-Encoding gzip;
// - redirect: answers 302 to the next redirecting host, round a ring that never ends;
// - gzip bomb, deflate bomb: answers about 1 MB that decodes to kBombBytes of zeros, sent with
//   Content-Encoding gzip or deflate (zlib-wrapped);
// - br bomb, zstd bomb: the same zeros in brotli (one stream) or zstd (frames of 1 MiB each);
// - wide br bomb, wide zstd bomb: kWideBombBytes of zeros whose header asks for the widest window
//   the coding allows an HTTP client (16 MiB for brotli, 8 MiB for zstd), which the decoder
//   fills;
// - br chain bomb, zstd chain bomb: those zeros coded five times over in brotli or zstd, each
//   coding's header asking for the widest window ("br, br, br, br, br"); the zstd one's
//   innermost coding starts with 8 MiB of empty frames, which decode to nothing;
// - endless: answers a feed whose items never end: about 8 MB at once, then an item (8 KB) every
//   100 ms, so that its body holds what room it took until its time-out;
// - held: takes the connection and reads, but answers only once the test calls release(), then
//   as a healthy host does: what the test needs under way stays under way until it lets go.
// One thread serves them all with epoll: a connection costs the test a descriptor, not a thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cv::testing {

enum class HostKind { Healthy, Slow, Silent, Large, LargeGzip, Redirect, GzipBomb, DeflateBomb, BrBomb, ZstdBomb,
                      Endless, WideBrBomb, WideZstdBomb, BrChainBomb, ZstdChainBomb, Held };

class ManyHosts {
 public:
  static constexpr std::size_t kFeedItems = 3;
  static constexpr std::size_t kLargeItems = 2048;
  static constexpr std::uint64_t kBombBytes = 1ull << 30;
  static constexpr std::uint64_t kWideBombBytes = 64ull << 20;

  // Host n is of kinds[n].
  explicit ManyHosts(std::vector<HostKind> kinds);
  ManyHosts(HostKind kind, std::size_t hosts) : ManyHosts(std::vector<HostKind>(hosts, kind)) {}
  ~ManyHosts();
  ManyHosts(const ManyHosts&) = delete;
  ManyHosts& operator=(const ManyHosts&) = delete;

  std::size_t size() const { return kinds_.size(); }
  std::string address(std::size_t host) const;  // "127.10.0.1"
  std::string base(std::size_t host) const;     // "http://127.10.0.1:PORT"
  std::string feed_url(std::size_t host) const { return base(host) + "/feed.xml"; }
  // An OPML list of the feeds of hosts [from, from + count), host n's outline titled "Feed n".
  std::string opml(std::size_t from, std::size_t count) const;
  // A large host's answer, to show its size.
  std::size_t large_body_bytes(std::size_t host) const;

  // Request heads received, of every host.
  std::size_t requests() const { return requests_.load(); }
  // Answers sent whole.
  std::size_t answers() const { return answers_.load(); }
  // Connections open now to hosts [from, from + count).
  std::size_t open(std::size_t from, std::size_t count) const;
  // Requests of held hosts waiting for their answer now.
  std::size_t held() const { return held_.load(); }
  // Lets the held hosts answer, now and from then on.
  void release();

 private:
  struct Connection;
  struct Loop;

  std::vector<HostKind> kinds_;
  std::vector<std::size_t> next_redirect_;  // for a redirecting host, the host it sends to
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> answers_{0};
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> released_{false};
  std::unique_ptr<std::atomic<int>[]> open_;  // per host
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace cv::testing
