#include "data_dir_claim.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace corvella {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = "window.lock";
constexpr std::string_view kShown = "shown\n";

// A later start asks again while the holder, which takes the lock first and listens right
// after, has not begun to listen yet.
constexpr int kConnectAttempts = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(50);
// How long a later start waits for the holder to show its window (its event loop may be busy).
constexpr int kAnswerSeconds = 10;

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};

// Abstract (nothing on disk to go stale or to outgrow sun_path), named by the user and by the
// directory's canonical path, so that every spelling of one directory meets at one name.
SocketAddress socket_address(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) canonical = dir.lexically_normal();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, canonical.c_str(), -1);
  std::string name = "corvella-window-" + std::to_string(getuid()) + "-" + digest;
  g_free(digest);
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the name follows it, unterminated.
  std::memcpy(out.addr.sun_path + 1, name.data(), name.size());
  out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

// An abstract socket can be reached by every user of the machine: only this user's programs
// are answered, or believed.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

DataDirClaim::Outcome ask_holder(const SocketAddress& address) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return DataDirClaim::Outcome::HeldElsewhere;
    timeval wait{kAnswerSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.size) == 0) {
      std::string answer;
      if (peer_is_this_user(fd)) {
        char buf[16];
        for (;;) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n > 0 && answer.size() < kShown.size()) answer.append(buf, static_cast<std::size_t>(n));
          else if (n < 0 && errno == EINTR) continue;
          else break;
        }
      }
      close(fd);
      return answer == kShown ? DataDirClaim::Outcome::ShownElsewhere : DataDirClaim::Outcome::HeldElsewhere;
    }
    const int error = errno;
    close(fd);
    if (error != ECONNREFUSED && error != EINTR) break;
    std::this_thread::sleep_for(kConnectPause);
  }
  return DataDirClaim::Outcome::HeldElsewhere;
}

}  // namespace

DataDirClaim::~DataDirClaim() {
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) close(listen_fd_);
  // The lock goes with the descriptor (and with the process, however it ends); the file stays,
  // as removing it could part two programs that each hold a lock on a different file.
  if (lock_fd_ >= 0) close(lock_fd_);
}

DataDirClaim::Outcome DataDirClaim::claim(const fs::path& dir) {
  const SocketAddress address = socket_address(dir);
  int fd = open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A directory whose file system cannot lock is used as before, unguarded.
  if (fd < 0) return Outcome::Held;
  int locked;
  do locked = flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const bool taken = errno == EWOULDBLOCK;
    close(fd);
    if (!taken) return Outcome::Held;
    return ask_holder(address);
  }
  lock_fd_ = fd;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener >= 0 && bind(listener, reinterpret_cast<const sockaddr*>(&address.addr), address.size) == 0 &&
      listen(listener, 8) == 0) {
    listen_fd_ = listener;
  } else if (listener >= 0) {
    // The name is taken (another user's program): later starts still stop at the lock, they
    // only cannot bring this window forward.
    close(listener);
  }
  return Outcome::Held;
}

void DataDirClaim::serve(std::function<void()> show) {
  if (listen_fd_ < 0 || watch_) return;
  show_ = std::move(show);
  watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_request, this);
}

gboolean DataDirClaim::on_request(int fd, GIOCondition, gpointer self) {
  auto* claim = static_cast<DataDirClaim*>(self);
  for (;;) {
    int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (peer_is_this_user(peer)) {
      claim->show_();
      // A few bytes into a fresh connection's empty buffer: the write does not block.
      (void)send(peer, kShown.data(), kShown.size(), MSG_NOSIGNAL);
    }
    close(peer);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace corvella
