#include "support/many_hosts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <zlib.h>

#include "support/compressed.hpp"

namespace cv::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Host n is at 127.(10 + n / 65024).(n / 254 % 256).(n % 254 + 1): clear of 127.0.0.1, where the
// program and the other test servers listen, and of the .0 and .255 ends of each block.
constexpr std::uint32_t kFirstNet = 10;
constexpr std::size_t kPerBlock = 254;

std::uint32_t address_of(std::size_t n) {
  const auto b = static_cast<std::uint32_t>(kFirstNet + n / (kPerBlock * 256));
  const auto c = static_cast<std::uint32_t>(n / kPerBlock % 256);
  const auto d = static_cast<std::uint32_t>(n % kPerBlock + 1);
  return (127u << 24) | (b << 16) | (c << 8) | d;
}

std::optional<std::size_t> host_at(std::uint32_t address) {
  const std::uint32_t a = address >> 24, b = (address >> 16) & 0xff, c = (address >> 8) & 0xff, d = address & 0xff;
  if (a != 127 || b < kFirstNet || d < 1 || d > kPerBlock) return std::nullopt;
  return (b - kFirstNet) * kPerBlock * 256 + c * kPerBlock + (d - 1);
}

// A large host's item text: an ordinary paragraph of about 8 KB.
const std::string& long_text() {
  static const std::string text = [] {
    const std::string sentence =
        "The harbour committee met again on Tuesday evening to hear the engineers report on the sea wall, "
        "and the questions from the floor ran late into the night. ";
    std::string t;
    while (t.size() < 8000) t += sentence;
    return t;
  }();
  return text;
}

std::string feed_head(const std::string& base, std::size_t host) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Feed {0}</title>"
      "<link>{1}/</link><description>The news of host {0}</description>\n",
      host, base);
}

std::string feed_item(const std::string& base, std::size_t item, std::string_view text) {
  return fmt::format(
      "<item><title>Item {0:06}</title><link>{1}/item/{0:06}</link><guid>{1}/item/{0:06}</guid>"
      "<pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate><description>{2}</description></item>\n",
      item, base, text);
}

constexpr std::string_view kFeedFoot = "</channel></rss>\n";

// With a coding, the body is sent compressed in it.
std::string ok_head(std::size_t length, bool close, std::string_view coding = {}) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml; charset=utf-8\r\n{}Content-Length: {}\r\n{}\r\n",
      coding.empty() ? "" : fmt::format("Content-Encoding: {}\r\n", coding), length,
      close ? "Connection: close\r\n" : "");
}

// The host's answer comes after this: 2 to 5 s, the same for the host at each request.
std::chrono::milliseconds slow_delay(std::size_t host) { return std::chrono::milliseconds(2000 + host * 7919 % 3001); }

// Past this much unread input a connection's further bytes are dropped: a silent host reads on
// for ever.
constexpr std::size_t kInputCap = 1 << 20;
// A large body is written in pieces of about this size, as the socket takes them.
constexpr std::size_t kPiece = 256 << 10;
// An endless body's items written at once, and the wait before each one after them.
constexpr std::size_t kEndlessBurstItems = 1024;
constexpr std::chrono::milliseconds kEndlessTrickle{100};

// A bomb's body: kBombBytes of zeros, gzip or zlib-wrapped deflate. One mebibyte is compressed
// with a full flush, so its blocks stand alone and repeat; the wrapper's check value is combined.
const std::string& bomb_body(bool gzip) {
  static const std::array<std::string, 2> bodies = [] {
    constexpr std::size_t kPart = 1 << 20;
    constexpr std::uint64_t kParts = ManyHosts::kBombBytes / kPart;
    const std::string zeros(kPart, '\0');
    z_stream z{};
    std::string part(compressBound(kPart) + 64, '\0');
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("no deflate");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = kPart;
    z.next_out = reinterpret_cast<Bytef*>(part.data());
    z.avail_out = static_cast<uInt>(part.size());
    deflate(&z, Z_FULL_FLUSH);
    part.resize(part.size() - z.avail_out);
    deflateEnd(&z);
    std::string blocks;
    for (std::uint64_t i = 0; i < kParts; ++i) blocks += part;
    blocks += std::string("\x03\x00", 2);  // the last block, empty
    const auto* bytes = reinterpret_cast<const Bytef*>(zeros.data());
    uLong crc = crc32(0, Z_NULL, 0), adler = adler32(0, Z_NULL, 0);
    const uLong part_crc = crc32(0, bytes, kPart), part_adler = adler32(1, bytes, kPart);
    for (std::uint64_t i = 0; i < kParts; ++i) {
      crc = crc32_combine(crc, part_crc, kPart);
      adler = adler32_combine(adler, part_adler, kPart);
    }
    auto little = [](std::uint32_t v) {
      return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
    };
    std::string gz = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10) + blocks +
                     little(static_cast<std::uint32_t>(crc)) + little(static_cast<std::uint32_t>(ManyHosts::kBombBytes));
    std::string zl = std::string("\x78\xda", 2) + blocks +
                     std::string{char(adler >> 24 & 0xff), char(adler >> 16 & 0xff), char(adler >> 8 & 0xff), char(adler & 0xff)};
    return std::array<std::string, 2>{std::move(zl), std::move(gz)};
  }();
  return bodies[gzip ? 1 : 0];
}

// A brotli bomb: one stream of kBombBytes zeros, written a mebibyte at a time.
const std::string& br_bomb_body() {
  static const std::string body = [] {
    BrotliEncoderState* e = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(e, BROTLI_PARAM_QUALITY, 1);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    uint8_t buf[1 << 16];
    for (std::uint64_t done = 0; done <= ManyHosts::kBombBytes; done += zeros.size()) {
      const bool last = done == ManyHosts::kBombBytes;
      std::size_t avail_in = last ? 0 : zeros.size();
      const auto* next_in = reinterpret_cast<const uint8_t*>(zeros.data());
      do {
        std::size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        BrotliEncoderCompressStream(e, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &avail_in, &next_in,
                                    &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
      } while (avail_in > 0 || BrotliEncoderHasMoreOutput(e) || (last && !BrotliEncoderIsFinished(e)));
    }
    BrotliEncoderDestroyInstance(e);
    return out;
  }();
  return body;
}

// A zstd bomb: frames of a mebibyte of zeros each, one after another, kBombBytes in all.
const std::string& zstd_bomb_body() {
  static const std::string body = [] {
    const std::string frame = zstd_compressed(std::string(1 << 20, '\0'), 19);
    std::string out;
    for (std::uint64_t i = 0; i < (ManyHosts::kBombBytes >> 20); ++i) out += frame;
    return out;
  }();
  return body;
}

// A wide-window bomb or a chain of them: its body and its Content-Encoding. Each coding is written
// whole, so its header asks for the window it is given whatever the size of what it codes.
struct Coded {
  std::string body;
  const char* coding;
};
const Coded& wide_bomb(HostKind kind) {
  static const std::array<Coded, 4> bodies = [] {
    const std::string zeros(ManyHosts::kWideBombBytes, '\0');
    constexpr int kBrotliWindowLog = 24, kZstdWindowLog = 23, kStages = 5;
    std::string br = brotli_windowed(zeros, kBrotliWindowLog), zstd = zstd_compressed(zeros, 3, kZstdWindowLog);
    std::string br_chain = br, zstd_chain;
    // The innermost coding of the zstd chain starts with 8 MiB of empty frames: the stages before
    // it decode that much before the body's first byte comes out.
    const std::string empty = zstd_compressed("");
    while (zstd_chain.size() < (8u << 20)) zstd_chain += empty;
    zstd_chain += zstd;
    for (int stage = 1; stage < kStages; ++stage) {
      br_chain = brotli_windowed(br_chain, kBrotliWindowLog);
      zstd_chain = zstd_compressed(zstd_chain, 3, kZstdWindowLog);
    }
    return std::array<Coded, 4>{Coded{std::move(br), "br"}, Coded{std::move(zstd), "zstd"},
                                Coded{std::move(br_chain), "br, br, br, br, br"},
                                Coded{std::move(zstd_chain), "zstd, zstd, zstd, zstd, zstd"}};
  }();
  switch (kind) {
    case HostKind::WideBrBomb: return bodies[0];
    case HostKind::WideZstdBomb: return bodies[1];
    case HostKind::BrChainBomb: return bodies[2];
    default: return bodies[3];
  }
}

}  // namespace

struct ManyHosts::Connection {
  int fd = -1;
  std::size_t host = 0;
  std::uint64_t serial = 0;
  std::string in;              // received, not yet read as requests
  std::size_t body_left = 0;   // the current request's body bytes still to drop
  bool answering = false;      // a request is being answered or waits for its answer
  bool sending = false;        // its answer is being written
  bool close_after = false;    // the client asked for the connection to end after it
  bool head_only = false;      // a HEAD request
  std::string out;
  std::size_t out_at = 0;
  std::size_t items_next = 0;  // a large body's items still to write: [items_next, items_end)
  std::size_t items_end = 0;
  bool foot_due = false;
  std::string_view tail;       // sent after `out`, from storage that outlives the connection
  bool watching_out = false;
};

struct ManyHosts::Loop {
  ManyHosts& hosts;
  int epoll = -1;
  int listener = -1;
  int wake = -1;
  int letgo = -1;  // the held hosts may answer
  std::unordered_map<int, Connection> connections;
  std::uint64_t serials = 0;
  struct Due {
    Clock::time_point at;
    int fd;
    std::uint64_t serial;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;  // slow hosts' answers
  std::unordered_map<std::size_t, std::string> gzipped_large;        // by host, made at its first request
  std::optional<Clock::time_point> accept_resumes;                  // paused: out of descriptors

  explicit Loop(ManyHosts& h) : hosts(h) {}

  void run() {
    std::array<epoll_event, 512> events{};
    for (;;) {
      int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout_ms());
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake) return;
        if (fd == letgo) {
          answer_held();
          continue;
        }
        if (fd == listener) {
          accept_all();
          continue;
        }
        auto it = connections.find(fd);
        if (it == connections.end()) continue;
        Connection& c = it->second;
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !read(c)) continue;
        if (events[i].events & EPOLLOUT) serve(c);
      }
      fire_due();
      if (accept_resumes && Clock::now() >= *accept_resumes) {
        accept_resumes.reset();
        add(listener, EPOLLIN);
      }
    }
  }

  int timeout_ms() const {
    std::optional<Clock::time_point> next;
    if (!due.empty()) next = due.top().at;
    if (accept_resumes && (!next || *accept_resumes < *next)) next = accept_resumes;
    if (!next) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  }

  void add(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  }

  void accept_all() {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The waiting connections stay queued; the listener would only wake the loop again.
          epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
          accept_resumes = Clock::now() + std::chrono::milliseconds(50);
        }
        return;
      }
      sockaddr_in local{};
      socklen_t len = sizeof local;
      std::optional<std::size_t> host;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
        host = host_at(ntohl(local.sin_addr.s_addr));
      if (!host || *host >= hosts.size()) {  // not an address of these hosts
        ::close(fd);
        continue;
      }
      add(fd, EPOLLIN);
      Connection& c = connections[fd];
      c.fd = fd;
      c.host = *host;
      c.serial = ++serials;
      ++hosts.open_[*host];
    }
  }

  void close(Connection& c) {
    if (hosts.kinds_[c.host] == HostKind::Held && c.answering && !c.sending && !hosts.released_) --hosts.held_;
    --hosts.open_[c.host];
    ::close(c.fd);
    connections.erase(c.fd);
  }

  // Takes what has arrived; false once the connection is closed.
  bool read(Connection& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.in.size() < kInputCap) c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close(c);
      return false;
    }
    return serve(c);
  }

  void watch_out(Connection& c, bool on) {
    if (c.watching_out == on) return;
    c.watching_out = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Writes the answer under way and reads the requests that follow it; false once closed.
  bool serve(Connection& c) {
    for (;;) {
      if (!flush(c)) return false;
      if (c.answering) return true;
      if (c.body_left > 0) {
        const std::size_t dropped = std::min(c.body_left, c.in.size());
        c.in.erase(0, dropped);
        c.body_left -= dropped;
        if (c.body_left > 0) return true;
      }
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      std::string head = c.in.substr(0, end + 2);
      c.in.erase(0, end + 4);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c.head_only = head.starts_with("head ");
      c.close_after = head.find("\r\nconnection: close\r\n") != std::string::npos;
      c.body_left = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        c.body_left = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      const std::size_t path_at = head.find(' ') + 1;
      const std::string path = head.substr(path_at, head.find(' ', path_at) - path_at);
      ++hosts.requests_;
      answer(c, path);
    }
  }

  void answer(Connection& c, const std::string& path) {
    c.answering = true;
    const std::string base = hosts.base(c.host);
    switch (hosts.kinds_[c.host]) {
      case HostKind::Healthy:
        send_feed(c);
        break;
      case HostKind::Slow:
        due.push({Clock::now() + slow_delay(c.host), c.fd, c.serial});
        break;
      case HostKind::Silent:
        break;
      case HostKind::Held:
        if (hosts.released_) send_feed(c);
        else ++hosts.held_;
        break;
      case HostKind::Large:
        c.out = ok_head(hosts.large_body_bytes(c.host), c.close_after);
        if (!c.head_only) {
          c.out += feed_head(base, c.host);
          c.items_next = 0;
          c.items_end = kLargeItems;
          c.foot_due = true;
        }
        c.sending = true;
        break;
      case HostKind::LargeGzip: {
        auto [at, made] = gzipped_large.try_emplace(c.host);
        if (made) {
          std::string feed = feed_head(base, c.host);
          for (std::size_t i = 0; i < kLargeItems; ++i) feed += feed_item(base, i, long_text());
          at->second = gzipped(feed + std::string(kFeedFoot), 1);
        }
        c.out = ok_head(at->second.size(), c.close_after, "gzip");
        if (!c.head_only) c.tail = at->second;
        c.sending = true;
        break;
      }
      case HostKind::Endless:
        // No length: the body would end with the connection, which the host never closes.
        c.out = "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml; charset=utf-8\r\n\r\n";
        if (!c.head_only) {
          c.out += feed_head(base, c.host);
          c.items_next = 0;
          c.items_end = SIZE_MAX;
        }
        c.sending = true;
        break;
      case HostKind::Redirect:
        c.out = fmt::format("HTTP/1.1 302 Found\r\nLocation: {}{}\r\nContent-Length: 0\r\n{}\r\n",
                            hosts.base(hosts.next_redirect_[c.host]), path,
                            c.close_after ? "Connection: close\r\n" : "");
        c.sending = true;
        break;
      case HostKind::GzipBomb:
      case HostKind::DeflateBomb:
      case HostKind::BrBomb:
      case HostKind::ZstdBomb: {
        const HostKind kind = hosts.kinds_[c.host];
        const std::string& body = kind == HostKind::BrBomb     ? br_bomb_body()
                                  : kind == HostKind::ZstdBomb ? zstd_bomb_body()
                                                               : bomb_body(kind == HostKind::GzipBomb);
        const char* coding = kind == HostKind::GzipBomb ? "gzip"
                             : kind == HostKind::BrBomb ? "br"
                             : kind == HostKind::ZstdBomb ? "zstd"
                                                          : "deflate";
        c.out = ok_head(body.size(), c.close_after, coding);
        if (!c.head_only) c.tail = body;
        c.sending = true;
        break;
      }
      case HostKind::WideBrBomb:
      case HostKind::WideZstdBomb:
      case HostKind::BrChainBomb:
      case HostKind::ZstdChainBomb: {
        const Coded& bomb = wide_bomb(hosts.kinds_[c.host]);
        c.out = ok_head(bomb.body.size(), c.close_after, bomb.coding);
        if (!c.head_only) c.tail = bomb.body;
        c.sending = true;
        break;
      }
    }
  }

  void send_feed(Connection& c) {
    const std::string base = hosts.base(c.host);
    std::string body = feed_head(base, c.host);
    for (std::size_t i = 0; i < kFeedItems; ++i)
      body += feed_item(base, i, fmt::format("A short note, number {} of host {}.", i, c.host));
    body += kFeedFoot;
    c.out = ok_head(body.size(), c.close_after);
    if (!c.head_only) c.out += body;
    c.sending = true;
  }

  bool flush(Connection& c) {
    while (c.sending) {
      if (c.out_at == c.out.size() && c.tail.empty()) {
        c.out.clear();
        c.out_at = 0;
        if (c.items_next >= kEndlessBurstItems && hosts.kinds_[c.host] == HostKind::Endless) {
          // The next item waits its turn; the answer stays under way.
          c.sending = false;
          due.push({Clock::now() + kEndlessTrickle, c.fd, c.serial});
          break;
        }
        if (c.items_next < c.items_end) {
          const std::string base = hosts.base(c.host);
          while (c.out.size() < kPiece && c.items_next < c.items_end)
            c.out += feed_item(base, c.items_next++, long_text());
        } else if (c.foot_due) {
          c.out = kFeedFoot;
          c.foot_due = false;
        } else {
          c.sending = false;
          c.answering = false;
          ++hosts.answers_;
          if (c.close_after) {
            close(c);
            return false;
          }
        }
        continue;
      }
      const bool own = c.out_at < c.out.size();  // else the tail's turn
      const std::string_view left = own ? std::string_view(c.out).substr(c.out_at) : c.tail;
      ssize_t n = send(c.fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n > 0) {
        if (own) c.out_at += static_cast<std::size_t>(n);
        else c.tail.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch_out(c, true);
        return true;
      }
      close(c);
      return false;
    }
    watch_out(c, false);
    return true;
  }

  // Every request a held host has waiting gets its answer.
  void answer_held() {
    std::uint64_t n = 0;
    if (::read(letgo, &n, sizeof n) != sizeof n) return;
    std::vector<int> waiting;
    for (auto& [fd, c] : connections)
      if (hosts.kinds_[c.host] == HostKind::Held && c.answering && !c.sending) waiting.push_back(fd);
    hosts.held_ = 0;
    for (int fd : waiting) {
      auto it = connections.find(fd);
      if (it == connections.end()) continue;
      send_feed(it->second);
      serve(it->second);
    }
  }

  void fire_due() {
    const auto now = Clock::now();
    while (!due.empty() && due.top().at <= now) {
      Due d = due.top();
      due.pop();
      auto it = connections.find(d.fd);
      if (it == connections.end() || it->second.serial != d.serial) continue;  // gone meanwhile
      Connection& c = it->second;
      if (hosts.kinds_[c.host] == HostKind::Endless) {
        c.out = feed_item(hosts.base(c.host), c.items_next++, long_text());
        c.sending = true;
      } else {
        send_feed(c);
      }
      serve(c);
    }
  }
};

ManyHosts::ManyHosts(std::vector<HostKind> kinds)
    : kinds_(std::move(kinds)), open_(std::make_unique<std::atomic<int>[]>(kinds_.size())) {
  // The test holds every connection the program opens to these hosts: thousands of descriptors.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  next_redirect_.assign(kinds_.size(), 0);
  std::optional<std::size_t> first, last;
  for (std::size_t n = 0; n < kinds_.size(); ++n) {
    if (kinds_[n] != HostKind::Redirect) continue;
    if (last) next_redirect_[*last] = n;
    if (!first) first = n;
    last = n;
  }
  if (last) next_redirect_[*last] = *first;

  loop_ = std::make_unique<Loop>(*this);
  // One listening socket on the wildcard address, tied to the loopback device, takes the
  // connections of every host: the kernel routes all of 127/8 there, and the address a client
  // dialed is read back from each accepted socket. A socket for each address would cost the
  // test a descriptor and a bind per host, thousands of them, for nothing more.
  loop_->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(loop_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Where the device cannot be named, connections to other addresses are still closed unread.
  static const char kLoopback[] = "lo";
  setsockopt(loop_->listener, SOL_SOCKET, SO_BINDTODEVICE, kLoopback, sizeof kLoopback - 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (loop_->listener < 0 || bind(loop_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(loop_->listener, 65535) != 0 ||
      getsockname(loop_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the hosts cannot listen");
  port_ = ntohs(addr.sin_port);
  loop_->epoll = epoll_create1(EPOLL_CLOEXEC);
  loop_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  loop_->letgo = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop_->epoll < 0 || loop_->wake < 0 || loop_->letgo < 0) throw std::runtime_error("the hosts have no event loop");
  loop_->add(loop_->listener, EPOLLIN);
  loop_->add(loop_->wake, EPOLLIN);
  loop_->add(loop_->letgo, EPOLLIN);
  thread_ = std::thread([this] { loop_->run(); });
}

ManyHosts::~ManyHosts() {
  std::uint64_t one = 1;
  if (write(loop_->wake, &one, sizeof one) != sizeof one) std::terminate();  // the loop would run on
  thread_.join();
  for (auto& [fd, c] : loop_->connections) ::close(fd);
  ::close(loop_->listener);
  ::close(loop_->wake);
  ::close(loop_->letgo);
  ::close(loop_->epoll);
}

void ManyHosts::release() {
  released_ = true;
  std::uint64_t one = 1;
  if (write(loop_->letgo, &one, sizeof one) != sizeof one) std::terminate();  // they would wait for ever
}

std::string ManyHosts::address(std::size_t host) const {
  const std::uint32_t a = address_of(host);
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string ManyHosts::base(std::size_t host) const { return fmt::format("http://{}:{}", address(host), port_); }

std::string ManyHosts::opml(std::size_t from, std::size_t count) const {
  std::string out = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Hosts</title></head><body>";
  for (std::size_t n = from; n < from + count; ++n)
    out += fmt::format("<outline type=\"rss\" text=\"Feed {0}\" xmlUrl=\"{1}\"/>", n, feed_url(n));
  return out + "</body></opml>";
}

std::size_t ManyHosts::large_body_bytes(std::size_t host) const {
  const std::string b = base(host);
  return feed_head(b, host).size() + kLargeItems * feed_item(b, 0, long_text()).size() + kFeedFoot.size();
}

std::size_t ManyHosts::open(std::size_t from, std::size_t count) const {
  std::size_t total = 0;
  for (std::size_t n = from; n < from + count && n < size(); ++n) total += static_cast<std::size_t>(open_[n].load());
  return total;
}

}  // namespace cv::testing
