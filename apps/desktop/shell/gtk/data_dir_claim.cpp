#include "data_dir_claim.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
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

using Clock = std::chrono::steady_clock;

constexpr std::string_view kShown = "shown\n";

// The pause before the lock is tried again: the holder has taken the lock and not yet begun to
// listen, or it is on its way out.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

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

enum class Answer {
  Shown,   // the holder has shown its window
  Silent,  // no answer before the deadline, or none that can be believed
  Retry,   // refused or dropped: the holder is not listening (yet, or any more)
};

// Waits for `events` on fd until the deadline; false when it passes first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Nothing here blocks past the deadline: the socket does not block, and the connect, which a
// holder that has stopped accepting would hold for as long as its listen queue is full, is
// tried again instead.
Answer ask_holder(const SocketAddress& address, Clock::time_point deadline) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Answer::Silent;
  int connected;
  do connected = connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.size);
  while (connected != 0 && errno == EINTR);
  if (connected != 0 && errno != EINPROGRESS) {
    const int error = errno;
    close(fd);
    // A full listen queue (EAGAIN) is a holder that is not answering yet; no listener at all
    // (ECONNREFUSED) one that has not begun to listen or has stopped.
    return error == EAGAIN || error == ECONNREFUSED ? Answer::Retry : Answer::Silent;
  }
  if (connected != 0 && !wait_for(fd, POLLOUT, deadline)) {
    close(fd);
    return Answer::Silent;
  }
  if (!peer_is_this_user(fd)) {
    close(fd);
    return Answer::Silent;
  }
  std::string answer;
  for (;;) {
    char buf[16];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.size() >= kShown.size()) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLIN, deadline)) {
        close(fd);
        return Answer::Silent;
      }
    } else {
      break;  // the end of the stream, or a reset: the holder let the request go unanswered
    }
  }
  close(fd);
  if (answer == kShown) return Answer::Shown;
  return answer.empty() ? Answer::Retry : Answer::Silent;
}

}  // namespace

// The lock goes with the descriptor (and with the process, however it ends); the file stays,
// as removing it could part two programs that each hold a lock on a different file.
DataDirClaim::~DataDirClaim() { let_go(); }

DataDirClaim::Outcome DataDirClaim::claim(const fs::path& dir) {
  const SocketAddress address = socket_address(dir);
  const Clock::time_point deadline = Clock::now() + kAnswerTime;
  int fd = open(lock_file(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    open_error_ = errno;
    return Outcome::NoLockFile;
  }
  for (;;) {
    int locked;
    do locked = flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) break;
    if (errno != EWOULDBLOCK) {
      // A directory whose file system cannot lock is used as before, unguarded.
      close(fd);
      return Outcome::Held;
    }
    const Answer answer = ask_holder(address, deadline);
    if (answer != Answer::Retry || Clock::now() >= deadline) {
      close(fd);
      return answer == Answer::Shown ? Outcome::ShownElsewhere : Outcome::HeldElsewhere;
    }
    std::this_thread::sleep_for(kRetryPause);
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

void DataDirClaim::stop_serving() {
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  // Requests still in the listen queue are dropped with it: their starts try the lock again.
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void DataDirClaim::let_go() {
  stop_serving();
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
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
