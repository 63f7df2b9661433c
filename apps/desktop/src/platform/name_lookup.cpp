#include "platform/name_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/url_parts.hpp"

namespace cv::http {
namespace {

using Clock = std::chrono::steady_clock;

// As long as libcurl keeps an answer of its own.
constexpr std::chrono::seconds kCacheFor{60};
// Expired answers are swept out after this many new ones, so an import of thousands of hosts
// leaves no list behind.
constexpr std::size_t kSweepEvery = 1024;

// The variables libcurl takes a proxy from. With one set, it connects to the proxy, whose name it
// looks up itself.
bool proxy_in_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool literal_address(const std::string& host) {
  in_addr v4{};
  return host.starts_with('[') || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

std::string addresses_of(const addrinfo* list) {
  std::string out;
  std::unordered_set<std::string> seen;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    std::string one;
    if (a->ai_family == AF_INET) {
      if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text)) continue;
      one = text;
    } else if (a->ai_family == AF_INET6) {
      if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text))
        continue;
      one = std::string("[") + text + "]";
    } else {
      continue;
    }
    if (!seen.insert(one).second) continue;
    if (!out.empty()) out += ',';
    out += one;
  }
  return out;
}

std::string system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  std::string addresses = addresses_of(list);
  freeaddrinfo(list);
  return addresses;
}

}  // namespace

std::optional<LookupTarget> lookup_target(const std::string& url) {
  static const bool through_proxy = proxy_in_environment();
  if (through_proxy) return std::nullopt;
  auto parts = url_parts(url);
  if (!parts || parts->host.empty() || literal_address(parts->host)) return std::nullopt;
  // An IDN name libcurl could not give in ASCII: the name libcurl's cache knows it by is not
  // ours to make, so libcurl looks it up itself.
  for (unsigned char c : parts->host)
    if (c >= 0x80) return std::nullopt;
  return LookupTarget{parts->host, parts->port};
}

std::vector<std::string> resolve_entries(const LookupTarget& target, const std::string& addresses) {
  // "+": the entry expires like an answer of libcurl's own, instead of staying for ever.
  std::vector<std::string> out{"+" + target.host + ":" + target.port + ":" + addresses};
  // libcurl may drop a final dot of the name before it looks in its cache, or keep it.
  if (target.host.size() > 1 && target.host.ends_with('.'))
    out.push_back("+" + target.host.substr(0, target.host.size() - 1) + ":" + target.port + ":" + addresses);
  return out;
}

struct NameLookups::Ended {
  std::function<void()> wake;
  Resolver resolve;
  std::mutex mutex;
  std::vector<LookupAnswer> answers;  // under mutex
};

NameLookups::NameLookups(std::size_t slots, std::function<void()> wake, Resolver resolve)
    : slots_(slots), ended_(std::make_shared<Ended>()) {
  ended_->wake = std::move(wake);
  ended_->resolve = resolve ? std::move(resolve) : Resolver(system_lookup);
}

const std::string* NameLookups::cached(const std::string& host) {
  auto it = cache_.find(host);
  if (it == cache_.end()) return nullptr;
  if (Clock::now() >= it->second.until) {
    cache_.erase(it);
    return nullptr;
  }
  return &it->second.addresses;
}

bool NameLookups::start(const std::string& host) {
  try {
    // Left to end by itself: a lookup that stalls must hold up neither the loop nor the quit.
    // Its slot stays taken until it has ended, and the process's end takes it if it never does.
    std::thread([ended = ended_, host] {
      LookupAnswer answer{host, ended->resolve(host)};
      {
        std::lock_guard lock(ended->mutex);
        ended->answers.push_back(std::move(answer));
      }
      ended->wake();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  running_.insert(host);
  return true;
}

std::vector<LookupAnswer> NameLookups::take_ended() {
  std::vector<LookupAnswer> answers;
  {
    std::lock_guard lock(ended_->mutex);
    answers.swap(ended_->answers);
  }
  const auto now = Clock::now();
  for (const auto& a : answers) {
    running_.erase(a.host);
    if (a.addresses.empty()) continue;
    cache_[a.host] = Cached{a.addresses, now + kCacheFor};
    if (++cached_since_sweep_ < kSweepEvery) continue;
    cached_since_sweep_ = 0;
    std::erase_if(cache_, [&](const auto& entry) { return now >= entry.second.until; });
  }
  return answers;
}

}  // namespace cv::http
