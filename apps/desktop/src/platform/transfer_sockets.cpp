#include "platform/transfer_sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

#include "platform/quitting.hpp"

namespace cv::http {
namespace {

// Function-local and never freed: connections may still close during static destruction.
std::mutex& sockets_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_set<curl_socket_t>& open_sockets() {  // under sockets_mutex
  static auto* s = new std::unordered_set<curl_socket_t>;
  return *s;
}

// A socket is closed only under the mutex, so none is shut down after its number was reused.
void shut_down_all() {
  std::lock_guard lock(sockets_mutex());
  for (curl_socket_t s : open_sockets()) ::shutdown(s, SHUT_RDWR);
}

}  // namespace

curl_socket_t open_transfer_socket(void*, curlsocktype, curl_sockaddr* address) {
  static const bool hooked = (rt::on_quitting(shut_down_all), true);
  (void)hooked;
  curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  std::lock_guard lock(sockets_mutex());
  open_sockets().insert(s);
  // Quitting that began before the insertion found no socket to shut down.
  if (rt::quitting()) ::shutdown(s, SHUT_RDWR);
  return s;
}

int close_transfer_socket(void*, curl_socket_t s) {
  std::lock_guard lock(sockets_mutex());
  open_sockets().erase(s);
  return ::close(s);
}

}  // namespace cv::http
